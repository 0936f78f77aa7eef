/*
 * Prints computers and their devices by asking the control library for JSON records and turning
 * them into tab-indented text. ShowComputers picks the path by scope: one record for the local
 * computer, or a filtered list of ids whose computers are printed block by block. A block reads
 * its computer record first and hands the device count from it to the device functions, which stop
 * if the library's own list disagrees. Text is written as records arrive, so a result of 1 can
 * follow a partial listing. Library buffers go through TakeLibraryText before the call's return
 * code is tested, so failures take that path too.
 */
#include "cli/listings.h"

#include <cstdint>
#include <map>
#include <vector>

#include "cli/async_command.h"
#include "cli/cli_waits.h"
#include "cli/device_alias.h"
#include "cli/library_text.h"
#include "control/cv_api.h"

namespace corvane::cli {

namespace {

// Library texts reach the terminal only through this.
std::string Shown(const Json::Value& record, const char* name) {
  // Fit for output only: comparisons with fixed words, and ids that go back into library calls,
  // use the raw MemberText.
  return Printable(MemberText(record, name));
}

// The device count of a computer record; anything but a JSON integer makes
// the record unreadable.
bool HasDeviceCount(const Json::Value& record) {
  // Needs an object, which callers test first. A missing member is null, not integral, so it is
  // refused rather than read as 0. The upper bound lets callers take the count as an int:
  // 2147483647 passes, 2147483648 does not.
  return record["devices"].isIntegral() && record["devices"].asLargestInt() >= 0 &&
         record["devices"].asLargestInt() <= INT32_MAX;
}

// Text ready to print. All four stay empty when the device is not connected or its record has no
// connection info.
struct ConnectionDetails {
  std::string id_connection;
  std::string client;
  std::string kind;
  std::string compression;
};

ConnectionDetails ReadConnection(const Json::Value& record) {
  ConnectionDetails details;
  const Json::Value& info = record["connect_info"];
  if (!info.isObject() || info.empty()) return details;
  details.id_connection = Shown(info, "id_connection");
  details.client = Shown(info, "id_comp_client");
  // The redirector is tested first, so a record that has an id_redirector and also says is_udp is
  // shown as a redirector connection.
  if (!MemberText(info, "id_redirector").empty()) {
    details.kind = "connection via redirector";
  } else if (MemberText(info, "is_udp") == "true") {
    details.kind = "udp connection";
  } else {
    details.kind = "direct connection";
  }
  const std::string compress = MemberText(info, "compress");
  // Two library words are turned into the words shown to the user, so "lz4" prints as "bestspeed".
  // Any other word is shown as it came, through Printable.
  details.compression = compress == "zlib"  ? "bestsize"
                        : compress == "lz4" ? "bestspeed"
                                            : Printable(compress);
  return details;
}

// Writes the strings as they are, so they must already have been through Printable, as those from
// ReadConnection have.
void PrintConnectionLine(std::FILE* out, const ConnectionDetails& details) {
  std::fprintf(out, "\t\tConnected to computer %s (%s; compression=%s; connection id=%s)\n",
               details.client.c_str(), details.kind.c_str(), details.compression.c_str(),
               details.id_connection.c_str());
}

// Steps shared by both device blocks: the list, its checks and the aliases;
// false after the message.
bool ReadDeviceIds(std::FILE* out, const std::string& id_comp, int expected_count,
                   std::vector<std::string>& ids, std::map<std::string, std::string>& aliases) {
  char* raw = nullptr;
  const int count = CV_GetDeviceList(id_comp.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  // Callers pass a count above zero taken from the computer record, so this also catches a
  // negative or zero return. If the record said 3 and the list call returns 2, the block ends with
  // "Wrong number of devices: 2".
  if (count != expected_count) {
    std::fprintf(out, "Wrong number of devices: %d\n", count);
    return false;
  }
  Json::Value list;
  if (!ParseLibraryJson(text, list) || !IsTextArray(list)) {
    std::fputs("ERROR: failed to parse json as list of devices ids\n", out);
    return false;
  }
  // The call's return value and the array it filled are separate answers; both must agree before
  // any id is used.
  if (static_cast<int>(list.size()) != count) {
    std::fputs("ERROR: number of devices mismatch\n", out);
    return false;
  }
  for (const Json::Value& item : list) ids.push_back(item.asString());
  // Aliases are worked out from the whole set of ids at once, so the list must be complete before
  // the first device is printed.
  aliases = DeviceAliasLength(HashDeviceIds(ids));
  // The heading comes after the last check, so a list that fails leaves only its error message.
  std::fputs("\tDevices:\n", out);
  return true;
}

bool ReadDevice(std::FILE* out, const std::string& id_comp, const std::string& id_device,
                Json::Value& record) {
  char* raw = nullptr;
  const int found = CV_GetDeviceInfo(id_comp.c_str(), id_device.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  // Zero means failure here, unlike the list calls, whose return value is a count.
  if (found == 0) {
    std::fputs("ERROR: failed to read info about device\n", out);
    return false;
  }
  if (!ParseLibraryJson(text, record) || !record.isObject()) {
    std::fputs("ERROR: failed to parse info about device\n", out);
    return false;
  }
  return true;
}

// A computer record; false after the two messages of the remote blocks.
bool ReadRemoteComputer(std::FILE* out, const std::string& id_comp, Json::Value& record) {
  char* raw = nullptr;
  const int found = CV_GetComputerInfo(id_comp.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  if (found == 0) {
    std::fprintf(out, "ERROR: can't get info about remote computer %s\n",
                 Printable(id_comp).c_str());
    return false;
  }
  // The order matters: HasDeviceCount looks up a member, so the record must be known to be an
  // object. Once this passes, callers read "devices" with no check of their own.
  if (!ParseLibraryJson(text, record) || !record.isObject() || !HasDeviceCount(record)) {
    std::fprintf(out, "ERROR: can't parse info about remote computer %s\n",
                 Printable(id_comp).c_str());
    return false;
  }
  return true;
}

int ShowLocal(std::FILE* out, bool devices, bool verbose, bool invites) {
  if (!NeedLoggedIn(out, Waits().command_status_ms)) return 1;
  char* raw = nullptr;
  const int found = CV_GetComputerInfo("local", &raw);
  const std::string text = TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("ERROR: can't get info about local computer.\n", out);
    return 1;
  }
  Json::Value record;
  if (!ParseLibraryJson(text, record) || !record.isObject() || !HasDeviceCount(record)) {
    std::fputs("ERROR: bad data format with local computer info.\n", out);
    return 1;
  }
  // The record was asked for as "local" but must also say so itself; otherwise nothing of it is
  // printed.
  if (!MemberTrue(record, "local")) {
    std::fputs("ERROR: wrong data returned.\n", out);
    return 1;
  }
  // Kept raw because PrintDeviceList passes it back to the library; only the printed copy goes
  // through Printable.
  const std::string id_comp = MemberText(record, "id_comp");
  const int count = MemberInt(record, "devices");
  std::fprintf(out, "%s\tLocal computer: '%s' (%d devices)\n", Printable(id_comp).c_str(),
               Shown(record, "comp_name").c_str(), count);
  // With no devices the list is not requested at all, so "Devices:" is not printed either.
  if (devices && count != 0) return PrintDeviceList(out, id_comp, count, verbose, true, invites);
  return 0;
}

int RemoteComputerBlock(std::FILE* out, const std::string& id_comp, bool devices, bool verbose,
                        bool invites) {
  Json::Value record;
  if (!ReadRemoteComputer(out, id_comp, record)) return 1;
  const int count = MemberInt(record, "devices");
  const bool offline = MemberText(record, "status") == "offline";
  std::fprintf(out, "%s\tRemote computer '%s'", Printable(id_comp).c_str(),
               Shown(record, "comp_name").c_str());
  // The count is worded by state: with 2 devices, an online computer shows "(2 devices)" and an
  // offline one "[OFFLINE] (2 devices waiting for auto-reconnect)". Zero is printed only when
  // online.
  if (!offline) {
    std::fprintf(out, " (%d devices)\n", count);
  } else if (count != 0) {
    std::fprintf(out, " [OFFLINE] (%d devices waiting for auto-reconnect)\n", count);
  } else {
    std::fputs(" [OFFLINE]\n", out);
  }
  if (!devices) return 0;
  int result = 0;
  if (count != 0) result = PrintDeviceList(out, id_comp, count, verbose, false, invites);
  // A blank line closes the block, even after a failed device list. An offline computer with no
  // devices is a single line and gets none.
  if (!(offline && count == 0)) std::fputs("\n", out);
  return result;
}

int InviteComputerBlock(std::FILE* out, const std::string& id_comp, bool devices, bool verbose) {
  Json::Value record;
  if (!ReadRemoteComputer(out, id_comp, record)) return 1;
  const std::string email = Shown(record, "email");
  // Tested before anything is printed, since the heading names the computer by its owner's email.
  if (email.empty()) {
    std::fprintf(out, "ERROR: remote computer %s from other account has no user email.\n",
                 Printable(id_comp).c_str());
    return 1;
  }
  const int count = MemberInt(record, "devices");
  std::fprintf(out, "%s\tComputer of <%s> '%s'", Printable(id_comp).c_str(), email.c_str(),
               Shown(record, "comp_name").c_str());
  if (MemberText(record, "status") == "offline") std::fputs(" [OFFLINE]", out);
  std::fprintf(out, " (%d invites)\n", count);
  if (!devices) return 0;
  int result = 0;
  if (count != 0) result = PrintInviteDeviceList(out, id_comp, count, verbose);
  // Unlike the remote block, this one ends with a blank line whenever devices were asked for, even
  // if there are none.
  std::fputs("\n", out);
  return result;
}

}  // namespace

int PrintDeviceList(std::FILE* out, const std::string& id_comp, int expected_count, bool verbose,
                    bool local, bool invites) {
  std::vector<std::string> ids;
  std::map<std::string, std::string> aliases;
  if (!ReadDeviceIds(out, id_comp, expected_count, ids, aliases)) return 1;
  // Each device is read and then printed before the next is read, so if the third cannot be read,
  // the first two are already on the terminal.
  for (const std::string& id : ids) {
    Json::Value record;
    if (!ReadDevice(out, id_comp, id, record)) return 1;
    // Locking is looked at for the local computer only, and it wins over the status: a locked
    // device marked "shared" is shown as locked, with no connection details.
    const bool locked = local && MemberTrue(record, "locked");
    const std::string status = MemberText(record, "status");
    const bool connected = !locked && status == "shared";
    const ConnectionDetails details = connected ? ReadConnection(record) : ConnectionDetails();
    const std::string description = Shown(record, "description");
    std::fprintf(out, "%s-%s\t\t%s", Printable(id_comp).c_str(), aliases[id].c_str(),
                 Shown(record, "name").c_str());
    if (status == "offline") std::fputs(" [OFFLINE]", out);
    if (verbose) {
      std::fputs("\n", out);
      if (!description.empty()) std::fprintf(out, "\t\tDescription: %s\n", description.c_str());
      std::fprintf(out, "\t\tReal device id: %s\n", Printable(id).c_str());
      if (locked) {
        std::fputs("\t\tDevice locked\n", out);
      } else if (connected) {
        PrintConnectionLine(out, details);
      } else if (local) {
        std::fputs("\t\tDevice available for connection\n", out);
      }
    } else {
      if (!description.empty()) std::fprintf(out, " {%s}", description.c_str());
      if (locked) std::fputs(" - LOCKED", out);
      if (connected) std::fprintf(out, " - connected to computer %s", details.client.c_str());
      std::fputs("\n", out);
    }
    const Json::Value& entries = record["invites"];
    // The type test is needed besides empty(), which is false for a plain string or number. Arrays
    // and objects both work because the loop visits values and ignores keys.
    if (invites && (entries.isArray() || entries.isObject()) && !entries.empty()) {
      std::fputs("\t\tInvites: ", out);
      for (const Json::Value& entry : entries) {
        const std::string state = MemberText(entry, "status");
        // Each entry starts with its own line break, as "Invites: " leaves the line open; the
        // break after the loop ends the last entry.
        std::fprintf(out, "\n\t\t\tID:%s to <%s> (%s)", Shown(entry, "id_invite").c_str(),
                     Shown(entry, "email").c_str(),
                     state == "created" ? "sent" : Printable(state).c_str());
      }
      std::fputs("\n", out);
    }
  }
  return 0;
}

int PrintInviteDeviceList(std::FILE* out, const std::string& id_comp, int expected_count,
                          bool verbose) {
  std::vector<std::string> ids;
  std::map<std::string, std::string> aliases;
  if (!ReadDeviceIds(out, id_comp, expected_count, ids, aliases)) return 1;
  for (const std::string& id : ids) {
    Json::Value record;
    if (!ReadDevice(out, id_comp, id, record)) return 1;
    const Json::Value& entries = record["invites"];
    // In this listing a device must carry an invite, so one without ends the whole list with 1,
    // whereas PrintDeviceList just leaves the invites out.
    if (!(entries.isArray() || entries.isObject()) || entries.empty()) {
      std::fputs("ERROR: no detailed info about invite from other account\n", out);
      return 1;
    }
    // Only the first invite is shown; begin() can be dereferenced because an empty container was
    // turned away above.
    const Json::Value& first = *entries.begin();
    const std::string status = MemberText(record, "status");
    const bool connected = status == "shared";
    const ConnectionDetails details = connected ? ReadConnection(record) : ConnectionDetails();
    const std::string description = Shown(record, "description");
    const std::string state = MemberText(first, "status");
    std::fprintf(out, "%s-%s\t\t%s (invite ID:%s - %s)", Printable(id_comp).c_str(),
                 aliases[id].c_str(), Shown(record, "name").c_str(),
                 Shown(first, "id_invite").c_str(),
                 state == "created" ? "waiting for accept" : Printable(state).c_str());
    if (status == "offline") std::fputs(" [OFFLINE]", out);
    if (verbose) {
      std::fputs("\n", out);
      if (!description.empty()) std::fprintf(out, "\t\tDescription: %s\n", description.c_str());
      std::fprintf(out, "\t\tReal device id: %s\n", Printable(id).c_str());
      if (connected) PrintConnectionLine(out, details);
    } else {
      if (!description.empty()) std::fprintf(out, " {%s}", description.c_str());
      if (connected) std::fprintf(out, " - connected to computer %s", details.client.c_str());
      std::fputs("\n", out);
    }
  }
  return 0;
}

int ShowComputers(std::FILE* out, const std::string& scope, bool devices, bool verbose,
                  bool invites, bool online, bool offline) {
  // The local path does its own login check and takes no notice of online and offline.
  if (scope == "local") return ShowLocal(out, devices, verbose, invites);
  if (scope != "remote" && scope != "other") {
    std::fputs("ERROR: wrong filter value.\n", out);
    return 1;
  }
  if (!NeedLoggedIn(out, Waits().command_status_ms)) return 1;
  std::string filter = scope;
  // The two flags cancel out: online alone with scope "remote" asks for "online-remote", while
  // both or neither ask for plain "remote".
  if (online && !offline) filter = "online-" + scope;
  if (offline && !online) filter = "offline-" + scope;
  char* raw = nullptr;
  const int count = CV_GetComputerList(filter.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  if (count < 0) {
    std::fputs("ERROR: can't get list of remote computers\n", out);
    return 1;
  }
  // An empty list is a normal answer with result 0, and its text is not parsed; only a negative
  // count is an error.
  if (count == 0) {
    std::fputs(scope == "remote" ? "This account has no remote computers"
                                 : "There is no invites from other accounts",
               out);
    if (online && !offline) std::fputs(" which are online", out);
    if (offline && !online) std::fputs(" which are offline", out);
    std::fputs("\n", out);
    return 0;
  }
  Json::Value list;
  if (!ParseLibraryJson(text, list) || !IsTextArray(list)) {
    std::fputs("ERROR: can't parse list of remote computers\n", out);
    return 1;
  }
  if (static_cast<int>(list.size()) != count) {
    std::fputs("ERROR: number of remote computers mismatch\n", out);
    return 1;
  }
  for (const Json::Value& item : list) {
    const std::string id_comp = item.asString();
    const int result = scope == "remote"
                           ? RemoteComputerBlock(out, id_comp, devices, verbose, invites)
                           : InviteComputerBlock(out, id_comp, devices, verbose);
    // The first block that fails ends the listing, so the computers after it are not shown.
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace corvane::cli
