/*
 * Holds one table of command lines that must be refused, each with the exact error text and the
 * command whose help follows. Both groups of tests walk the same rows through WrongUseCases(), so
 * the command classes and the program cannot drift apart in wording. A row added here is therefore
 * checked in both places.
 */
#pragma once

// Wrong uses of the commands, shared by the tests of the command classes and
// of the program: each prints its message, then the help block of the named
// command (none for the listings), and ends with status 1.

#include <string>
#include <vector>

namespace corvane::testing {

// Rows are filled by position, so the order of the fields is part of the table.
struct WrongUseCase {
  // Starts with the command word, in its full or short form, and goes on with the words after it;
  // the program's own name is not included.
  std::vector<std::string> arguments;
  // Compared as exact text, so it includes the closing line break.
  std::string message;
  // The full name even when the row uses a short one: "scn" leads to the block of "set-comp-name".
  // Check for null before making a std::string of it, as the listing rows have none.
  const char* help;  // the command whose help block follows; null for none
};

// Defined inline because more than one test source may include this header; they then share one
// table. It is built on the first call and lasts until the program ends, so the reference and the
// help pointers stay valid.
inline const std::vector<WrongUseCase>& WrongUseCases() {
  // Many rows break two rules at once and so fix the order of the checks. "cond
  // --compression=fast" lacks the device and has a bad value, and the device is reported. "login a
  // b --x" stops at the extra argument before the unknown option. For spx the order is type,
  // address, user name: a missing type wins over the rest, and --port=80x with --auth reports the
  // address. --auth needs a user name even next to --disable. Values and names are case-sensitive,
  // and the listings take no shortened options: --onl is unknown.
  static const std::vector<WrongUseCase> cases = {
    {{"status", "x"}, "ERROR: No arguments expected.\n", "status"},
    {{"st", ""}, "ERROR: No arguments expected.\n", "status"},
    {{"gpx", "--x"}, "ERROR: No arguments expected.\n", "get-proxy-settings"},
    {{"whoami", "a"}, "ERROR: No arguments expected.\n", "whoami"},
    {{"version", "a", "b"}, "ERROR: No arguments expected.\n", "version"},
    {{"set-comp-name", "a"}, "ERROR: 2 arguments expected\n", "set-comp-name"},
    {{"scn", "a", "b", "c"}, "ERROR: 2 arguments expected\n", "set-comp-name"},
    {{"sdd", "41-59"}, "ERROR: 2 arguments expected\n", "set-device-description"},
    {{"sendi"}, "ERROR: 2 arguments expected\n", "send-invite"},
    {{"logout"}, "ERROR: expected computer ID\n", "logout"},
    {{"logout", "a", "b"}, "ERROR: expected computer ID\n", "logout"},
    {{"disd"}, "ERROR: 1 argument expected\n", "disconnect-device"},
    {{"cdd", "a", "b"}, "ERROR: 1 argument expected\n", "clear-device-description"},
    {{"ld"}, "ERROR: 1 argument expected\n", "lock-device"},
    {{"ud", "a", "b"}, "ERROR: 1 argument expected\n", "unlock-device"},
    {{"fc"}, "ERROR: 1 argument expected\n", "forget-connection"},
    {{"acci", "a", "--b"}, "ERROR: 1 argument expected\n", "accept-invite"},
    {{"deli"}, "ERROR: 1 argument expected\n", "delete-invite"},
    {{"login"}, "ERROR: expected at least 1 argument.\n", "login"},
    {{"login", ""}, "ERROR: expected at least 1 argument.\n", "login"},
    {{"login", "a@b.c", "d@e.f"}, "ERROR: extra arguments detected.\n", "login"},
    {{"login", "--x"}, "ERROR: unknown option --x\n", "login"},
    {{"login", "a@b.c", "--"}, "ERROR: unknown option --\n", "login"},
    {{"login", "a", "b", "--x"}, "ERROR: extra arguments detected.\n", "login"},
    {{"show-local", "--online"}, "ERROR: unknown option --online\n", nullptr},
    {{"shl", "--offline"}, "ERROR: unknown option --offline\n", nullptr},
    {{"show-invite", "--no-invites"}, "ERROR: unknown option --no-invites\n", nullptr},
    {{"show-remote", "--onl"}, "ERROR: unknown option --onl\n", nullptr},
    {{"shr", "--VERBOSE"}, "ERROR: unknown option --VERBOSE\n", nullptr},
    {{"show-remote", "41"}, "ERROR: extra arguments detected.\n", nullptr},
    {{"shi", "--verbose", "-v"}, "ERROR: extra arguments detected.\n", nullptr},
    {{"connect-device"}, "ERROR: expected 1 mandatory argument.\n", "connect-device"},
    {{"cond", "a", "b"}, "ERROR: expected 1 mandatory argument.\n", "connect-device"},
    {{"cond", "--compression=fast"}, "ERROR: expected 1 mandatory argument.\n",
     "connect-device"},
    {{"cond", "a", "--compression=fast"}, "ERROR: wrong compression value.\n",
     "connect-device"},
    {{"cond", "a", "--compression=BESTSIZE"}, "ERROR: wrong compression value.\n",
     "connect-device"},
    {{"cond", "a", "--compression"},
     "ERROR: last option --compression expected value but command line is suddenly "
     "terminated.\n",
     "connect-device"},
    {{"cond", "a", "--x"}, "ERROR: unknown option: --x\n", "connect-device"},
    {{"dcp", "a"}, "ERROR: extra arguments detected.\n", "default-connect-parameters"},
    {{"dcp", "--compression=zlib"}, "ERROR: wrong compression value.\n",
     "default-connect-parameters"},
    {{"dcp", "--=no"}, "ERROR: wrong option: --=no\n", "default-connect-parameters"},
    {{"ccp"}, "ERROR: expected at least 1 mandatory argument.\n",
     "change-existing-connection-params"},
    {{"ccp", "a", "b", "--compression=no"}, "ERROR: expected at least 1 mandatory argument.\n",
     "change-existing-connection-params"},
    {{"ccp", "a", "--compression=lz4"}, "ERROR: wrong compression value.\n",
     "change-existing-connection-params"},
    {{"ccp", "a", "--auto"}, "ERROR: unknown option: --auto\n",
     "change-existing-connection-params"},
    {{"spx", "x"}, "ERROR: extra arguments detected.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=HTTP", "--host=h", "--port=1"}, "ERROR: wrong proxy type.\n",
     "set-proxy-settings"},
    {{"spx", "--enable", "--host=h", "--port=1"}, "ERROR: wrong proxy type.\n",
     "set-proxy-settings"},
    {{"spx", "--enable", "--type=http", "--host=h"}, "ERROR: wrong proxy server address.\n",
     "set-proxy-settings"},
    {{"spx", "--enable", "--type=socks5", "--port=1080", "--auth"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    // An enabled proxy's port is a whole number from 1 to 65535, in digits.
    {{"spx", "--enable", "--type=http", "--host=h", "--port=80x"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=http", "--host=h", "--port=abc"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=socks4", "--host=h", "--port=999999"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=socks5", "--host=h", "--port=-5"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=http", "--host=h", "--port=0"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=http", "--host=h", "--port=65536"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=http", "--host=h", "--port=+80"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=http", "--host=h", "--port= 80"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--enable", "--type=http", "--host=h", "--port=80x", "--auth"},
     "ERROR: wrong proxy server address.\n", "set-proxy-settings"},
    {{"spx", "--disable", "--auth"},
     "ERROR: expected user name to authenticate on proxy server.\n", "set-proxy-settings"},
    {{"spx", "--auth", "--user="},
     "ERROR: expected user name to authenticate on proxy server.\n", "set-proxy-settings"},
    {{"spx", "--p=1"}, "ERROR: multiple matches to option --p=1 (--port, --passwd)\n",
     "set-proxy-settings"},
  };
  // Handed out as const, so one test cannot change the rows another one reads. To add a row that
  // breaks two rules, first see which message the command prints, since only that one is expected;
  // the port rows show how to fix a limit, with 0 and 65536 just outside the range.
  return cases;
}

}  // namespace corvane::testing
