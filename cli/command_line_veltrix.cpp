/*
 * Joins the command table to the handlers: on construction each command name is looked up in
 * s_command_help, and the row found becomes an entry together with its handler. Run in the base
 * class later picks an entry and calls that handler. The help command reads the same entries and
 * prints them as a short list, one command, the full help or a manual in reStructuredText.
 * Terminal help goes through StripHelpMarkup, the manual through ExpandParagraphMarks.
 */
#include "cli/command_line_veltrix.h"

#include "cli/help_markup.h"

namespace corvane::cli {

CCommandLineVeltrix::CCommandLineVeltrix(Operations& operations, std::FILE* out)
    : CCommandLineBase(out), operations_(operations) {
  // Qualified: the registration of this class, not of a further override.
  CCommandLineVeltrix::InitCommands();
}

// The name must equal a row's name exactly. Without a row nothing is appended and the result is
// false, which InitCommands does not look at; the command is then unknown to Run and help alike.
bool CCommandLineVeltrix::AddCommand(const std::string& name, Handler handler) {
  for (const HelpRow* row = s_command_help; row->name != nullptr; ++row) {
    if (name != row->name) continue;
    Append(
        Entry{row->name, row->alias, row->description, row->usage, row->help, std::move(handler)});
    return true;
  }
  return false;
}

void CCommandLineVeltrix::InitCommands() {
  using Member = int (CCommandLineVeltrix::*)(ArgumentQueue&);
  // The lambdas keep this, which stays valid because the base class forbids copying.
  const auto bind = [this](Member member) {
    return [this, member](ArgumentQueue& arguments) { return (this->*member)(arguments); };
  };
  AddCommand("help", bind(&CCommandLineVeltrix::OnHelp));
  AddCommand("status", bind(&CCommandLineVeltrix::OnStatus));
  AddCommand("login", bind(&CCommandLineVeltrix::OnLogin));
  // Only the pointer is captured, so scope must be a string literal or live as long as the
  // entries.
  const auto show = [this](const char* scope) {
    return [this, scope](ArgumentQueue& arguments) { return OnShowComputers(scope, arguments); };
  };
  AddCommand("show-local", show("local"));
  AddCommand("show-remote", show("remote"));
  AddCommand("show-invite", show("other"));
  AddCommand("set-comp-name", bind(&CCommandLineVeltrix::OnSetComputerName));
  AddCommand("logout", bind(&CCommandLineVeltrix::OnLogout));
  AddCommand("connect-device", bind(&CCommandLineVeltrix::OnConnectDevice));
  AddCommand("disconnect-device", bind(&CCommandLineVeltrix::OnDisconnectDevice));
  AddCommand("default-connect-parameters", bind(&CCommandLineVeltrix::OnDefaultConnectParameters));
  AddCommand("set-device-description", bind(&CCommandLineVeltrix::OnSetDeviceDescription));
  AddCommand("clear-device-description", bind(&CCommandLineVeltrix::OnClearDeviceDescription));
  AddCommand("lock-device",
             [this](ArgumentQueue& arguments) { return OnLockDevice(arguments, true); });
  AddCommand("unlock-device",
             [this](ArgumentQueue& arguments) { return OnLockDevice(arguments, false); });
  AddCommand("get-proxy-settings", bind(&CCommandLineVeltrix::OnGetProxySettings));
  AddCommand("set-proxy-settings", bind(&CCommandLineVeltrix::OnSetProxySettings));
  AddCommand("change-existing-connection-params",
             bind(&CCommandLineVeltrix::OnChangeConnectionParams));
  AddCommand("forget-connection", bind(&CCommandLineVeltrix::OnForgetConnection));
  AddCommand("send-invite", bind(&CCommandLineVeltrix::OnSendInvite));
  AddCommand("accept-invite", bind(&CCommandLineVeltrix::OnAcceptInvite));
  AddCommand("delete-invite", bind(&CCommandLineVeltrix::OnDeleteInvite));
  AddCommand("whoami", bind(&CCommandLineVeltrix::OnWhoAmI));
  AddCommand("version", bind(&CCommandLineVeltrix::OnVersion));
}

// Run calls this for an empty queue, as does help without arguments, so a bare call succeeds with
// 0.
int CCommandLineVeltrix::PrintUsage() {
  std::fprintf(Out(), "Frontend for %s\n", "libcv.so");
  std::fprintf(Out(), "Usage:\n");
  std::fprintf(Out(), "    %s [COMMAND] [OPTIONS...]\n", kProgramName);
  std::fprintf(Out(), "\n");
  std::fprintf(Out(), "Available commands:\n");
  PrintCommandList();
  std::fprintf(Out(), "\n");
  std::fprintf(Out(), "Run command 'help COMMAND' to get detailed help on specific command.\n");
  return 0;
}

// A miss gives 2, apart from the 1 of wrong use, but HelpAndFail and OnHelp drop it and return 1.
int CCommandLineVeltrix::PrintCommandHelp(const std::string& name) {
  const Entry* entry = FindCommand(name);
  if (entry == nullptr) {
    std::fprintf(Out(), "Internal error: help for command `%s` not found\n", name.c_str());
    return 2;
  }
  return PrintHelpEntry(*entry);
}

void CCommandLineVeltrix::PrintIdDeviceHelp(bool plain) {
  // Completes the open last line of the text. The std::string comes first because two C strings
  // cannot be added.
  const std::string text = std::string(s_id_device_help) + kProgramName + " unlock-device 41-59";
  std::fprintf(Out(), "%s\n", (plain ? StripHelpMarkup(text) : ExpandParagraphMarks(text)).c_str());
}

void CCommandLineVeltrix::PrintAllHelp() {
  const std::string rule(50, '=');
  PrintUsage();
  std::fprintf(Out(), "\n%s\n\n", rule.c_str());
  PrintIdDeviceHelp(true);
  std::fprintf(Out(), "\n%s\n", rule.c_str());
  for (const Entry& entry : Entries()) {
    std::fprintf(Out(), "\n");
    PrintHelpEntry(entry);
  }
}

void CCommandLineVeltrix::PrintManual() {
  std::fprintf(Out(),
               "Frontend for Corvane Veltrix Library\n====================================\n"
               "Usage::\n\n    %s [COMMAND] [OPTIONS...]\n\n"
               "Available commands\n------------------\n\n",
               kProgramName);
  // Each :ref: points at the label cli-NAME that the second loop writes, so both formats must
  // change together.
  for (const Entry& entry : Entries())
    std::fprintf(Out(), ":ref:`%s <cli-%s>`\n    %s\n\n", entry.name.c_str(), entry.name.c_str(),
                 entry.description.c_str());
  std::fprintf(Out(), "\n");
  PrintIdDeviceHelp(false);
  std::fprintf(Out(), "\nCommands\n--------\n");
  for (const Entry& entry : Entries()) {
    std::fprintf(Out(), "\n.. _cli-%s:\n\n", entry.name.c_str());
    // reStructuredText wants a title underline at least as long as the title: logout gets six
    // stars.
    std::fprintf(Out(), "%s\n%s\n", entry.name.c_str(),
                 std::string(entry.name.size(), '*').c_str());
    std::fprintf(Out(), "%s.\n", entry.description.c_str());
    std::fprintf(Out(), "\nUsage::\n\n    %s %s\n\n", kProgramName, entry.usage.c_str());
    std::fprintf(Out(), "%s\n", ExpandParagraphMarks(entry.help).c_str());
    if (!entry.alias.empty()) std::fprintf(Out(), "\nAlias: ``%s``\n", entry.alias.c_str());
    std::fprintf(Out(), "\n");
  }
}

// The option words are tested before the command lookup, and --doc, which the help row does not
// list, prints the manual. An alias works as well as a name: help shl shows show-local.
int CCommandLineVeltrix::OnHelp(ArgumentQueue& arguments) {
  if (arguments.empty()) return PrintUsage();
  if (arguments.size() > 1) {
    std::fprintf(Out(), "ERROR: Expected only one argument or option.\n");
    PrintCommandHelp("help");
    return 1;
  }
  const std::string& word = arguments.front();
  if (word == "--all") {
    PrintAllHelp();
    return 0;
  }
  if (word == "--doc") {
    PrintManual();
    return 0;
  }
  if (word == "--id-device") {
    PrintIdDeviceHelp(true);
    return 0;
  }
  if (const Entry* entry = FindCommand(word)) return PrintHelpEntry(*entry);
  std::fprintf(Out(), "ERROR: Unknown command %s\n", word.c_str());
  return 1;
}

}  // namespace corvane::cli
