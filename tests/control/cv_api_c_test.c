/* The C API from a C11 program that sees nothing of the library but its
 * header: every function before CV_InitLibrary, then the library without a
 * service (commands refused, getters empty), the settings file, the
 * refusals, and CV_DeinitLibrary back to the state before. */
#define _POSIX_C_SOURCE 200809L
#include "control/cv_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failures = 0;

#define CHECK_EQ(expr, expected)                                                   \
  do {                                                                             \
    const int got_ = (expr);                                                       \
    if (got_ != (expected)) {                                                      \
      fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #expr, \
              got_, (expected));                                                   \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: %s is false\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static void on_event(void) {}

/* Every function of the header with harmless arguments; `list` is what the
 * three list getters give, `other` what every other function gives. */
static void all_functions(int list, int other) {
  char* out = NULL;
  CHECK_EQ(CV_SetEventCallback(on_event), other);
  CHECK_EQ(CV_EnableEvents(1), other);
  CHECK_EQ(CV_GetEventsEnabled(), other);
  if (CV_GetEvents(-1, &out) == 1) {
    CHECK(other == 1 && out != NULL && out[0] == '[');
    free(out);
    out = NULL;
  }
  CHECK_EQ(CV_GetEvents(0, &out), 0); /* drained */
  CHECK_EQ(CV_IsCommandRunning(1), 0);
  CHECK_EQ(CV_ConnectDeviceAsync("1", "d", "", -1), 0);
  CHECK_EQ(CV_DisconnectDeviceAsync("1", "d", -1), 0);
  CHECK_EQ(CV_ChangeConnectionParametersAsync("1", "d", "{}", -1), 0);
  CHECK_EQ(CV_ForgetConnectionAsync("1", "d", -1), 0);
  CHECK_EQ(CV_MakeInviteAsync("1", "d", "a@b.c", -1), 0);
  CHECK_EQ(CV_DelInviteAsync("i", -1), 0);
  CHECK_EQ(CV_AcceptInviteAsync("i", -1), 0);
  CHECK_EQ(CV_SetComportNameAsync("1", "COM/1", "COM7", -1), 0);
  CHECK_EQ(CV_SetComputerNameAsync("local", "n", -1), 0);
  CHECK_EQ(CV_LogoutComputerAsync("local", -1), 0);
  CHECK_EQ(CV_SetProxySettingsAsync("{}", -1), 0);
  CHECK_EQ(CV_SetDeviceDescriptionAsync("local", "d", "x", -1), 0);
  CHECK_EQ(CV_LockDeviceAsync("local", "d", 1, -1), 0);
  CHECK_EQ(CV_SetDisconnectTimeoutAsync("local", "d", 30, -1), 0);
  CHECK_EQ(CV_ChatOpenToNodeAsync("1", -1), 0);
  CHECK_EQ(CV_ChatSendMessage("1", "m", "t"), 0);
  CHECK_EQ(CV_ChatSendAck("1", "m", "seen"), 0);
  CHECK_EQ(CV_DisconnectAllAsync(), 0);
  CHECK_EQ(CV_LoginComputerAsync("a@b.c", "pw", -1), 0);
  CHECK_EQ(CV_LoginComputerByTokenAsync("tok", -1), 0);
  CHECK_EQ(CV_GetComputerList("remote", NULL), list);
  CHECK_EQ(CV_GetInviteList("all", NULL), list);
  CHECK_EQ(CV_GetInviteInfo("i", &out), 0);
  CHECK_EQ(CV_GetComputerInfo("1", &out), 0);
  CHECK_EQ(CV_GetDeviceList("1", NULL), list);
  CHECK_EQ(CV_GetDeviceInfo("1", "d", &out), 0);
  CHECK_EQ(CV_GetProxySettings(&out, 1), 0);
  CHECK_EQ(CV_GetAccountEmail(&out), 0);
  CHECK_EQ(CV_GetAccountInfo(&out), 0);
  CHECK(out == NULL);
}

int main(void) {
  char root[] = "/tmp/cv_api_c_test.XXXXXX";
  char path[512];
  char* out = NULL;
  FILE* conf;

  if (!mkdtemp(root)) return 2;
  setenv("CORVANE_ROOT", root, 1);
  setenv("HOME", root, 1);
  /* A control port nobody listens on: the pipe stays down. */
  snprintf(path, sizeof path, "%s/etc/Quenmark/corvane", root);
  {
    char step[600];
    snprintf(step, sizeof step, "mkdir -p '%s'", path);
    if (system(step) != 0) return 2;
  }
  snprintf(path, sizeof path, "%s/etc/Quenmark/corvane/main.conf", root);
  conf = fopen(path, "w");
  if (!conf) return 2;
  fputs("{\"gui_host\":\"127.0.0.1\",\"gui_port\":\"1\"}\n", conf);
  fclose(conf);

  /* The version needs no library and no service; a null out is refused. */
  CHECK_EQ(CV_GetLibraryVersion(NULL), 0);
  CHECK_EQ(CV_GetLibraryVersion(&out), 1);
  CHECK(out != NULL && strcmp(out, "4.1.12842") == 0);
  free(out);
  out = NULL;

  /* Before CV_InitLibrary nothing answers. */
  all_functions(-1, 0);
  CHECK_EQ(CV_IsReady(), 0);
  CHECK_EQ(CV_GetStatus(&out), 0);
  CHECK_EQ(CV_GetDefaultConnectParameters(&out), 0);
  CHECK_EQ(CV_SetDefaultConnectParameters("{}"), 0);
  CHECK_EQ(CV_ResetAllComputersAsync("a@b.c", "pw", -1), 0);
  CHECK_EQ(CV_ResetAllComputersByTokenAsync("tok", -1), 0);
  CHECK_EQ(CV_GetServerVersionAsync(-1), 0);
  CHECK(out == NULL);

  CV_InitLibrary();
  /* Without a service: setters work, commands are refused at once. */
  all_functions(-1, 1);
  CHECK_EQ(CV_GetStatus(&out), 1);
  CHECK(out != NULL && strstr(out, "\"pipe\":\"disconnected\"") != NULL);
  free(out);
  out = NULL;

  /* Null arguments are refused, not dereferenced. */
  CHECK_EQ(CV_ConnectDeviceAsync(NULL, "d", "", -1), 0);
  CHECK_EQ(CV_MakeInviteAsync("1", "d", NULL, -1), 0);
  CHECK_EQ(CV_GetComputerList(NULL, &out), -1);
  CHECK_EQ(CV_SetDefaultConnectParameters(NULL), 0);
  CHECK(out == NULL);

  /* A bad filter still hands out a text to free. */
  CHECK_EQ(CV_GetComputerList("nonsense", &out), -1);
  CHECK(out != NULL && out[0] == '\0');
  free(out);
  out = NULL;

  /* The settings file: defaults, then a merge creates it. */
  CHECK_EQ(CV_GetDefaultConnectParameters(&out), 1);
  CHECK(out != NULL && strcmp(out, "{\"compress\":\"bestspeed\",\"reconnect\":\"true\"}\n") == 0);
  free(out);
  out = NULL;
  CHECK_EQ(CV_SetDefaultConnectParameters("{\"compress\":\"no\"}"), 1);
  CHECK_EQ(CV_SetDefaultConnectParameters("[1]"), 0);
  CHECK_EQ(CV_GetDefaultConnectParameters(&out), 1);
  CHECK(out != NULL && strstr(out, "\"compress\" : \"no\"") != NULL);
  CHECK(out != NULL && strstr(out, "\"reconnect\" : \"true\"") != NULL);
  free(out);
  out = NULL;
  {
    struct stat st;
    /* The per-user file, or the system one for root. */
    if (geteuid() == 0)
      snprintf(path, sizeof path, "%s/etc/Quenmark/corvane/corvane.cfg", root);
    else
      snprintf(path, sizeof path, "%s/.corvane/corvane.cfg", root);
    CHECK(stat(path, &st) == 0 && (st.st_mode & 0777) == 0600);
  }

  CV_DeinitLibrary();
  all_functions(-1, 0);
  CHECK_EQ(CV_GetDefaultConnectParameters(&out), 0);
  CV_DeinitLibrary(); /* twice is harmless */

  {
    char step[600];
    snprintf(step, sizeof step, "rm -rf '%s'", root);
    if (system(step) != 0) ++failures;
  }
  if (failures) fprintf(stderr, "%d failure(s)\n", failures);
  return failures ? 1 : 0;
}
