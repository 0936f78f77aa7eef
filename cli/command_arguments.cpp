// The argument checks of each command: everything decided before the library
// is asked anything.
#include <optional>

#include "cli/command_line_veltrix.h"
#include "cli/operations.h"
#include "core/tcp_endpoint.h"

namespace corvane::cli {

namespace {

// The compare is clamped to the string's length, so an empty or one-character argument is no
// option word, while a bare "--" is one and ends as an unknown option in both callers.
bool IsOptionWord(const std::string& argument) { return argument.compare(0, 2, "--") == 0; }

}  // namespace

// The flag tells whether the option takes a value, and the null name ends the table, since the
// parser gets only a pointer. An option added here also needs a branch in ReadConnectOptions, or
// its entry would be skipped without a word.
const OptionSpec CCommandLineVeltrix::s_connect_options[] = {
    {"--compression", true},
    {"--auto-reconnect", false},
    {"--no-auto-reconnect", false},
    {nullptr, false},
};

const OptionSpec CCommandLineVeltrix::s_change_options[] = {
    {"--compression", true},
    {nullptr, false},
};

const OptionSpec CCommandLineVeltrix::s_proxy_options[] = {
    {"--enable", false}, {"--disable", false}, {"--host", true},
    {"--port", true},    {"--type", true},     {"--auth", false},
    {"--no-auth", false}, {"--user", true},    {"--passwd", true},
    {nullptr, false},
};

// Case matters. Empty passes because it stands for an option that was not given; the other words
// must agree with CV_COMPRESSION_VALUES in the help.
bool IsValidCompression(const std::string& word) {
  return word.empty() || word == "bestspeed" || word == "bestsize" || word == "no";
}

int CCommandLineVeltrix::WrongUse(const char* command, const char* message) {
  std::fprintf(Out(), "%s\n", message);
  return HelpAndFail(command);
}

// The result of PrintCommandHelp is dropped: it is 0 when the help was printed, and passing that
// on would report a wrong call as success.
int CCommandLineVeltrix::HelpAndFail(const char* command) {
  PrintCommandHelp(command);
  return 1;
}

// Handlers call this before they index the queue; the exact count is what makes arguments[0] and
// arguments[1] valid. On false the caller must return 1 itself.
bool CCommandLineVeltrix::ExpectCount(const char* command, const ArgumentQueue& arguments,
                                      size_t count, const char* message) {
  if (arguments.size() == count) return true;
  WrongUse(command, message);
  return false;
}

bool CCommandLineVeltrix::ReadConnectOptions(const char* command, const OptionParser& parser,
                                             std::string& compression, int& reconnect) {
  compression.clear();
  // -1 means neither word was given, 1 means on and 0 off, so the operation can tell an omitted
  // choice from a negative one.
  reconnect = -1;
  // Each entry overwrites the one before: with --auto-reconnect followed by --no-auto-reconnect in
  // parser.options, reconnect goes -1, 1, 0 and stays 0.
  for (const auto& [name, value] : parser.options) {
    if (name == "--compression")
      compression = value;
    else if (name == "--auto-reconnect")
      reconnect = 1;
    else if (name == "--no-auto-reconnect")
      reconnect = 0;
  }
  if (IsValidCompression(compression)) return true;
  WrongUse(command, "ERROR: wrong compression value.");
  return false;
}

int CCommandLineVeltrix::OnStatus(ArgumentQueue& arguments) {
  if (!ExpectCount("status", arguments, 0, "ERROR: No arguments expected.")) return 1;
  return operations_.Status();
}

// Walks the words itself, as login accepts no options. The optional keeps "no word yet" apart from
// "an empty word": for login "" x the empty first word counts and x is refused as extra, while
// login "" alone passes the loop and fails the emptiness check.
int CCommandLineVeltrix::OnLogin(ArgumentQueue& arguments) {
  std::optional<std::string> email;
  for (const std::string& argument : arguments) {
    if (IsOptionWord(argument)) {
      std::fprintf(Out(), "ERROR: unknown option %s\n", argument.c_str());
      return HelpAndFail("login");
    }
    if (email) return WrongUse("login", "ERROR: extra arguments detected.");
    email = argument;
  }
  if (!email || email->empty()) return WrongUse("login", "ERROR: expected at least 1 argument.");
  return operations_.Login(*email);
}

// One handler for three commands; scope is "local", "remote" or "other". A word the scope does not
// support falls through to the unknown-option branch, so --online fails for show-local and
// --no-invites for show-invite. Errors here print one line without the command's help.
int CCommandLineVeltrix::OnShowComputers(const std::string& scope, ArgumentQueue& arguments) {
  const bool local = scope == "local";
  const bool other = scope == "other";
  bool devices = true, verbose = false, invites = true, online = false, offline = false;
  for (const std::string& argument : arguments) {
    if (!IsOptionWord(argument)) {
      std::fprintf(Out(), "ERROR: extra arguments detected.\n");
      return 1;
    }
    if (argument == "--no-devices")
      devices = false;
    else if (argument == "--verbose")
      verbose = true;
    else if (argument == "--online" && !local)
      online = true;
    else if (argument == "--offline" && !local)
      offline = true;
    else if (argument == "--no-invites" && !other)
      invites = false;
    else {
      std::fprintf(Out(), "ERROR: unknown option %s\n", argument.c_str());
      return 1;
    }
  }
  // Neither filter means both, the same as giving both. show-remote --offline keeps online false,
  // while show-local can set neither and so passes true for both.
  if (!online && !offline) online = offline = true;
  return operations_.ShowComputers(scope, devices, verbose, invites, online, offline);
}

int CCommandLineVeltrix::OnSetComputerName(ArgumentQueue& arguments) {
  if (!ExpectCount("set-comp-name", arguments, 2, "ERROR: 2 arguments expected")) return 1;
  return operations_.SetComputerName(arguments[0], arguments[1]);
}

int CCommandLineVeltrix::OnLogout(ArgumentQueue& arguments) {
  if (!ExpectCount("logout", arguments, 1, "ERROR: expected computer ID")) return 1;
  return operations_.Logout(arguments[0]);
}

int CCommandLineVeltrix::OnConnectDevice(ArgumentQueue& arguments) {
  OptionParser parser(s_connect_options, Out());
  if (!parser.Parse(arguments)) return HelpAndFail("connect-device");
  if (parser.arguments.size() != 1)
    return WrongUse("connect-device", "ERROR: expected 1 mandatory argument.");
  std::string compression;
  int reconnect = -1;
  if (!ReadConnectOptions("connect-device", parser, compression, reconnect)) return 1;
  return operations_.ConnectDevice(parser.arguments[0], compression, reconnect);
}

int CCommandLineVeltrix::OnDisconnectDevice(ArgumentQueue& arguments) {
  if (!ExpectCount("disconnect-device", arguments, 1, "ERROR: 1 argument expected")) return 1;
  return operations_.DisconnectDevice(arguments[0]);
}

int CCommandLineVeltrix::OnDefaultConnectParameters(ArgumentQueue& arguments) {
  // No words at all means show; anything else means set. For --auto-reconnect alone the set call
  // gets an empty compression and 1, so the operation can see that compression was not given.
  if (arguments.empty()) return operations_.ShowDefaultConnectParameters();
  const char* command = "default-connect-parameters";
  OptionParser parser(s_connect_options, Out());
  if (!parser.Parse(arguments)) return HelpAndFail(command);
  if (!parser.arguments.empty()) return WrongUse(command, "ERROR: extra arguments detected.");
  std::string compression;
  int reconnect = -1;
  if (!ReadConnectOptions(command, parser, compression, reconnect)) return 1;
  return operations_.SetDefaultConnectParameters(compression, reconnect);
}

int CCommandLineVeltrix::OnSetDeviceDescription(ArgumentQueue& arguments) {
  if (!ExpectCount("set-device-description", arguments, 2, "ERROR: 2 arguments expected"))
    return 1;
  return operations_.SetDeviceDescription(arguments[0], arguments[1]);
}

int CCommandLineVeltrix::OnClearDeviceDescription(ArgumentQueue& arguments) {
  if (!ExpectCount("clear-device-description", arguments, 1, "ERROR: 1 argument expected"))
    return 1;
  // Clearing is setting an empty description, so it equals set-device-description with "" as the
  // second word.
  return operations_.SetDeviceDescription(arguments[0], "");
}

int CCommandLineVeltrix::OnLockDevice(ArgumentQueue& arguments, bool lock) {
  if (!ExpectCount(lock ? "lock-device" : "unlock-device", arguments, 1,
                   "ERROR: 1 argument expected"))
    return 1;
  return operations_.LockDevice(arguments[0], lock);
}

int CCommandLineVeltrix::OnGetProxySettings(ArgumentQueue& arguments) {
  if (!ExpectCount("get-proxy-settings", arguments, 0, "ERROR: No arguments expected.")) return 1;
  return operations_.GetProxySettings();
}

int CCommandLineVeltrix::OnSetProxySettings(ArgumentQueue& arguments) {
  const char* command = "set-proxy-settings";
  OptionParser parser(s_proxy_options, Out());
  if (!parser.Parse(arguments)) return HelpAndFail(command);
  if (!parser.arguments.empty()) return WrongUse(command, "ERROR: extra arguments detected.");
  // Everything starts from off or empty and nothing is read from the current settings: a call with
  // only --host sends enabled as false and an empty port and type.
  bool enabled = false, auth = false;
  std::string host, port, type, user, password;
  for (const auto& [name, value] : parser.options) {
    if (name == "--enable") enabled = true;
    else if (name == "--disable") enabled = false;
    else if (name == "--auth") auth = true;
    else if (name == "--no-auth") auth = false;
    else if (name == "--host") host = value;
    else if (name == "--port") port = value;
    else if (name == "--type") type = value;
    else if (name == "--user") user = value;
    else if (name == "--passwd") password = value;
  }
  // Type and address matter only for an enabled proxy, so --disable alone passes. The type is
  // compared exactly: "HTTP" is refused.
  if (enabled && type != "http" && type != "socks4" && type != "socks5")
    return WrongUse(command, "ERROR: wrong proxy type.");
  // The port is the service's own test, so nothing it would refuse is sent.
  if (enabled && (host.empty() || !Core::ParsePort(port)))
    return WrongUse(command, "ERROR: wrong proxy server address.");
  if (auth && user.empty())
    return WrongUse(command, "ERROR: expected user name to authenticate on proxy server.");

  Json::Value settings(Json::objectValue);
  // It must be a reference: operator[] creates the member inside settings, and a copy would be
  // filled while settings kept a null.
  Json::Value& proxy = settings["proxy_settings"];
  proxy["enabled"] = enabled;
  proxy["proxy_type"] = type;
  proxy["proxy_host"] = host;
  // Sent as the text that was typed; ParsePort above serves only as a test, and the number it
  // finds is not used.
  proxy["proxy_port"] = port;
  Json::Value& authentication = settings["proxy_auth"];
  authentication["enabled"] = auth;
  authentication["proxy_user"] = user;
  // A "-" is still the plain word at this point; no prompt happens in this handler.
  authentication["proxy_passwd"] = password;
  return operations_.SetProxySettings(settings);
}

int CCommandLineVeltrix::OnChangeConnectionParams(ArgumentQueue& arguments) {
  const char* command = "change-existing-connection-params";
  OptionParser parser(s_change_options, Out());
  if (!parser.Parse(arguments)) return HelpAndFail(command);
  if (parser.arguments.size() != 1)
    return WrongUse(command, "ERROR: expected at least 1 mandatory argument.");
  std::string compression;
  for (const auto& [name, value] : parser.options)
    if (name == "--compression") compression = value;
  if (!IsValidCompression(compression)) return WrongUse(command, "ERROR: wrong compression value.");
  Json::Value parameters(Json::objectValue);
  // The key is "compress", not the option's name: --compression=bestsize becomes {"compress":
  // "bestsize"}.
  parameters["compress"] = compression;
  return operations_.ChangeConnectionParams(parser.arguments[0], parameters);
}

int CCommandLineVeltrix::OnForgetConnection(ArgumentQueue& arguments) {
  if (!ExpectCount("forget-connection", arguments, 1, "ERROR: 1 argument expected")) return 1;
  return operations_.ForgetConnection(arguments[0]);
}

int CCommandLineVeltrix::OnSendInvite(ArgumentQueue& arguments) {
  if (!ExpectCount("send-invite", arguments, 2, "ERROR: 2 arguments expected")) return 1;
  return operations_.SendInvite(arguments[0], arguments[1]);
}

int CCommandLineVeltrix::OnAcceptInvite(ArgumentQueue& arguments) {
  if (!ExpectCount("accept-invite", arguments, 1, "ERROR: 1 argument expected")) return 1;
  return operations_.AcceptInvite(arguments[0]);
}

int CCommandLineVeltrix::OnDeleteInvite(ArgumentQueue& arguments) {
  if (!ExpectCount("delete-invite", arguments, 1, "ERROR: 1 argument expected")) return 1;
  return operations_.DeleteInvite(arguments[0]);
}

// Extra words are refused, not ignored: whoami x prints the help and returns 1 without calling the
// operation.
int CCommandLineVeltrix::OnWhoAmI(ArgumentQueue& arguments) {
  if (!ExpectCount("whoami", arguments, 0, "ERROR: No arguments expected.")) return 1;
  return operations_.WhoAmI();
}

int CCommandLineVeltrix::OnVersion(ArgumentQueue& arguments) {
  if (!ExpectCount("version", arguments, 0, "ERROR: No arguments expected.")) return 1;
  return operations_.Version();
}

}  // namespace corvane::cli
