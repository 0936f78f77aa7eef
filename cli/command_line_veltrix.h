#pragma once

#include <cstdio>
#include <string>

#include "cli/command_line_base.h"
#include "cli/option_parser.h"

namespace corvane::cli {

class Operations;

// The program name in every banner, usage line and example, whatever name
// the process was started under.
inline constexpr const char* kProgramName = "cvcli";

// The commands of cvcli: registered from the static help table, each with a
// handler that checks its arguments and hands plain values to an operation.
// The handlers point at this object, so it is neither copied nor moved.
class CCommandLineVeltrix : public CCommandLineBase {
 public:
  struct HelpRow {
    const char* name;  // null in the end row
    const char* alias;
    const char* description;
    const char* usage;
    const char* help;
  };
  static const HelpRow s_command_help[];
  // reStructuredText; the program name and " unlock-device 41-59" follow it.
  static const char* const s_id_device_help;

  // Option tables of the commands that use the option parser.
  static const OptionSpec s_connect_options[];
  static const OptionSpec s_change_options[];
  static const OptionSpec s_proxy_options[];

  explicit CCommandLineVeltrix(Operations& operations, std::FILE* out = stdout);
  CCommandLineVeltrix(CCommandLineVeltrix&&) = delete;
  CCommandLineVeltrix& operator=(CCommandLineVeltrix&&) = delete;

  int PrintUsage() override;
  void InitCommands() override;

  // Registers the command with the texts of its table row; false, and nothing
  // registered, when the table has no such row.
  bool AddCommand(const std::string& name, Handler handler);

  // The help block of a registered name or alias (0), else an internal-error
  // line (2).
  int PrintCommandHelp(const std::string& name);
  void PrintIdDeviceHelp(bool plain);
  void PrintAllHelp();
  void PrintManual();

  // Handlers: the arguments after the command word.
  int OnHelp(ArgumentQueue& arguments);
  int OnStatus(ArgumentQueue& arguments);
  int OnLogin(ArgumentQueue& arguments);
  int OnShowComputers(const std::string& scope, ArgumentQueue& arguments);
  int OnSetComputerName(ArgumentQueue& arguments);
  int OnLogout(ArgumentQueue& arguments);
  int OnConnectDevice(ArgumentQueue& arguments);
  int OnDisconnectDevice(ArgumentQueue& arguments);
  int OnDefaultConnectParameters(ArgumentQueue& arguments);
  int OnSetDeviceDescription(ArgumentQueue& arguments);
  int OnClearDeviceDescription(ArgumentQueue& arguments);
  int OnLockDevice(ArgumentQueue& arguments, bool lock);
  int OnGetProxySettings(ArgumentQueue& arguments);
  int OnSetProxySettings(ArgumentQueue& arguments);
  int OnChangeConnectionParams(ArgumentQueue& arguments);
  int OnForgetConnection(ArgumentQueue& arguments);
  int OnSendInvite(ArgumentQueue& arguments);
  int OnAcceptInvite(ArgumentQueue& arguments);
  int OnDeleteInvite(ArgumentQueue& arguments);
  int OnWhoAmI(ArgumentQueue& arguments);
  int OnVersion(ArgumentQueue& arguments);

 private:
  // Prints the command's help block; returns 1.
  int HelpAndFail(const char* command);
  // Prints the message line and the command's help block; returns 1.
  int WrongUse(const char* command, const char* message);
  // False after printing the wrong-use lines when the count differs.
  bool ExpectCount(const char* command, const ArgumentQueue& arguments, size_t count,
                   const char* message);
  // Reads the compression word and the reconnect choice of parsed connect
  // options; false after the wrong-use lines for a bad word.
  bool ReadConnectOptions(const char* command, const OptionParser& parser,
                          std::string& compression, int& reconnect);

  Operations& operations_;
};

// Empty, "bestspeed", "bestsize" or "no", compared exactly.
bool IsValidCompression(const std::string& word);

}  // namespace corvane::cli
