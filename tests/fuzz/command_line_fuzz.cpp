// Command lines are typed by users and written by scripts: any words must
// end in a result, never in a crash. Input: the arguments, split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "cli/command_line_veltrix.h"
#include "cli/operations.h"

namespace {

using corvane::cli::ArgumentQueue;

// Stands in for the real operations so that a parsed command has no effect. Each override returns
// 0, and the two that take a compression word also trap on a value the command line should have
// refused before calling them.
class NoOperations : public corvane::cli::Operations {
 public:
  int Status() override { return 0; }
  int Login(const std::string&) override { return 0; }
  int ShowComputers(const std::string&, bool, bool, bool, bool, bool) override { return 0; }
  int SetComputerName(const std::string&, const std::string&) override { return 0; }
  int Logout(const std::string&) override { return 0; }
  int ConnectDevice(const std::string&, const std::string& compression, int reconnect) override {
    // Accepts -1, 0 and 1 for reconnect; a 2, or a compression word that IsValidCompression
    // refuses, stops the run here.
    if (!corvane::cli::IsValidCompression(compression) || reconnect < -1 || reconnect > 1)
      __builtin_trap();
    return 0;
  }
  int DisconnectDevice(const std::string&) override { return 0; }
  int ShowDefaultConnectParameters() override { return 0; }
  int SetDefaultConnectParameters(const std::string& compression, int) override {
    if (!corvane::cli::IsValidCompression(compression)) __builtin_trap();
    return 0;
  }
  int SetDeviceDescription(const std::string&, const std::string&) override { return 0; }
  int LockDevice(const std::string&, bool) override { return 0; }
  int GetProxySettings() override { return 0; }
  int SetProxySettings(const Json::Value&) override { return 0; }
  int ChangeConnectionParams(const std::string&, const Json::Value&) override { return 0; }
  int ForgetConnection(const std::string&) override { return 0; }
  int SendInvite(const std::string&, const std::string&) override { return 0; }
  int AcceptInvite(const std::string&) override { return 0; }
  int DeleteInvite(const std::string&) override { return 0; }
  int WhoAmI() override { return 0; }
  int Version() override { return 0; }
};

std::FILE* Sink() {
  // Opened on the first call and kept for the life of the process, so repeated inputs don't use up
  // file handles.
  static std::FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArgumentQueue arguments;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  // The last word has no NUL after it, so it is added here. The bytes "a", NUL, "b" give two
  // arguments, "a" and NUL give "a" and an empty one, and empty input gives none.
  if (size > 0) arguments.push_back(word);

  // A successful parse names only options of the table, each once.
  corvane::cli::OptionParser parser(corvane::cli::CCommandLineVeltrix::s_proxy_options, Sink());
  if (parser.Parse(arguments)) {
    std::set<std::string> names;
    for (const auto& [name, value] : parser.options) {
      bool known = false;
      // The table ends at a row whose name is null.
      for (const auto* row = corvane::cli::CCommandLineVeltrix::s_proxy_options; row->name; ++row)
        known = known || name == row->name;
      // insert() reports false for a name already in the set, which catches an option listed
      // twice.
      if (!known || !names.insert(name).second) __builtin_trap();
    }
  }

  NoOperations operations;
  corvane::cli::CCommandLineVeltrix commands(operations, Sink());
  const int result = commands.Run(arguments);
  // The stub operations return only 0, so a 1 or 2 comes from the command line code itself.
  if (result < 0 || result > 2) __builtin_trap();
  return 0;
}
