/* The flat C API of the client control library: the only part of the library
 * that the command-line client and the desktop GUI see. C11, C types only.
 * Every text handed out through a char** is a strdup copy that the caller
 * releases with free. */
#ifndef CORVANE_CONTROL_CV_API_H
#define CORVANE_CONTROL_CV_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int CV_BOOL;           /* 0 is false, anything else true */
typedef const char* ID_VAR;    /* computer, device, invite or message id; filter word */
typedef const char* STR_VAR;   /* free text: names, e-mail addresses, JSON texts */
typedef void (*CV_EVENT_CALLBACK)(void);

/* Life cycle and events. */
void CV_InitLibrary(void);
void CV_DeinitLibrary(void);
int CV_SetEventCallback(CV_EVENT_CALLBACK callback);
int CV_EnableEvents(int on);
int CV_GetEventsEnabled(void);
int CV_GetEvents(int max, char** out);
int CV_IsCommandRunning(int command_id);

/* Commands through the service: a command id, or 0 when refused at once. A
 * time-out of -1 selects the command's default. */
int CV_ConnectDeviceAsync(ID_VAR comp, ID_VAR dev, STR_VAR params_json, int timeout);
int CV_DisconnectDeviceAsync(ID_VAR comp, ID_VAR dev, int timeout);
int CV_ChangeConnectionParametersAsync(ID_VAR comp, ID_VAR dev, STR_VAR params_json,
                                       int timeout);
int CV_ForgetConnectionAsync(ID_VAR comp, ID_VAR dev, int timeout);
int CV_MakeInviteAsync(ID_VAR comp, ID_VAR dev, ID_VAR email, int timeout);
int CV_DelInviteAsync(ID_VAR invite, int timeout);
int CV_AcceptInviteAsync(ID_VAR invite, int timeout);
int CV_SetComportNameAsync(ID_VAR comp, STR_VAR dev, STR_VAR name, int timeout);
int CV_SetComputerNameAsync(ID_VAR comp, STR_VAR name, int timeout);
int CV_LogoutComputerAsync(ID_VAR comp, int timeout);
int CV_SetProxySettingsAsync(STR_VAR settings_json, int timeout);
int CV_SetDeviceDescriptionAsync(ID_VAR comp, STR_VAR dev, STR_VAR description, int timeout);
int CV_LockDeviceAsync(ID_VAR comp, STR_VAR dev, CV_BOOL lock, int timeout);
int CV_SetDisconnectTimeoutAsync(ID_VAR comp, STR_VAR dev, int disconnect_timeout, int timeout);
int CV_ChatOpenToNodeAsync(ID_VAR comp, int timeout);
int CV_ChatSendMessage(ID_VAR comp, ID_VAR msg_id, STR_VAR text);
int CV_ChatSendAck(ID_VAR comp, ID_VAR msg_id, STR_VAR status);
int CV_DisconnectAllAsync(void);

/* Requests to the account server and the computer login. */
int CV_LoginComputerAsync(STR_VAR email, STR_VAR password, int timeout);
int CV_LoginComputerByTokenAsync(STR_VAR token, int timeout);
int CV_ResetAllComputersAsync(STR_VAR email, STR_VAR password, int timeout);
int CV_ResetAllComputersByTokenAsync(STR_VAR token, int timeout);
int CV_GetServerVersionAsync(int timeout);

/* Getters of the library's model. The three list getters give -1 on failure. */
int CV_GetComputerList(ID_VAR filter, char** out);
int CV_GetInviteList(ID_VAR filter, char** out);
int CV_GetInviteInfo(ID_VAR invite, char** out);
int CV_GetComputerInfo(ID_VAR comp, char** out);
int CV_GetDeviceList(ID_VAR comp, char** out);
int CV_GetDeviceInfo(ID_VAR comp, ID_VAR dev, char** out);
int CV_GetProxySettings(char** out, int wait_ms);
int CV_GetAccountEmail(char** out);
/* {"username", "id_user", "subacc"} of the logged-in account. */
int CV_GetAccountInfo(char** out);
CV_BOOL CV_IsReady(void);
int CV_GetStatus(char** out);
int CV_GetDefaultConnectParameters(char** out);
int CV_SetDefaultConnectParameters(STR_VAR json);

/* The product version ("4.1.12842"), fetched once per process; needs neither
 * CV_InitLibrary nor the service. 0 when out is null or there is none. */
int CV_GetLibraryVersion(char** out);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_CONTROL_CV_API_H */
