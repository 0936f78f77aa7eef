// Device aliases, their resolution and the listings over the fake C API.
// The ids were found once by brute force so that their hashes collide:
// md5("dev-0") = 4ae8c4..., md5("dev-487") = 4a287c..., md5("dev-491") = 4ac095...
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/device_alias.h"
#include "cli/listings.h"
#include "tests/cli/golden.h"
#include "tests/cli/library_fixture.h"

namespace corvane::testing {
namespace {

using Map = std::map<std::string, std::string>;

// An alias is a prefix of the lower-case hex MD5 of the device id. The full digest is pinned
// first, because a change of hash function or letter case would change the aliases in the rest of
// this test and in the listings.
TEST(DeviceAliasTest, LengthGrowsByTheCollisions) {
  EXPECT_EQ(cli::DeviceIdHash("dev-0"), "4ae8c42fbe4025b5354ffcead3c163bc");
  // One more character is expected for each further hash that begins alike. "dev-0" alone gets the
  // two characters "4a", a second hash starting with "4a" makes it three ("4ae" and "4a2"), and a
  // third makes it four. Three characters would already tell 4ae, 4a2 and 4ac apart, so the length
  // comes from the number of collisions and not from the shortest distinct prefix. In the last row
  // "x" hashes to "9d...", collides with nothing, and "dev-0" keeps "4a".
  const std::vector<std::pair<std::vector<std::string>, Map>> cases = {
      {{}, {}},
      {{"dev-0"}, {{"dev-0", "4a"}}},
      {{"dev-487", "dev-0"}, {{"dev-0", "4ae"}, {"dev-487", "4a2"}}},
      {{"dev-491", "dev-0", "dev-487"},
       {{"dev-0", "4ae8"}, {"dev-487", "4a28"}, {"dev-491", "4ac0"}}},
      {{"dev-0", "x"}, {{"dev-0", "4a"}, {"x", "9d"}}},
  };
  // The expected side is a map ordered by id, so the input order has no say: the third row passes
  // 491, 0, 487 and still matches.
  for (const auto& [ids, aliases] : cases) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    EXPECT_EQ(cli::DeviceAliasLength(cli::HashDeviceIds(ids)), aliases);
  }
}

// Real ids with equal hashes are not at hand, so hand-made id and hash pairs go straight to
// DeviceAliasLength, past HashDeviceIds. No length can separate them, and the growth has to end
// somewhere.
TEST(DeviceAliasTest, IdenticalHashesStopAtTheWholeHash) {
  // Longer than an MD5 hex digest on purpose: the expected aliases have 32 characters, which shows
  // that the limit is the digest length and not the length of the given string. Both devices end
  // up with the same alias.
  const std::string same(40, 'a');
  const Map aliases = cli::DeviceAliasLength({{"one", same}, {"two", same}});
  EXPECT_EQ(aliases, (Map{{"one", std::string(32, 'a')}, {"two", std::string(32, 'a')}}));
}

class ListingsTest : public LibraryFixture {};

// A typed id is a computer id, a hyphen and a device part, which may be a prefix of the device's
// hash or the real device id. The device list scripted for the computer decides what the device
// part means.
TEST_F(ListingsTest, ResolvingTypedIds) {
  struct Case {
    std::string typed;
    std::string list_answer;
    std::string output;  // empty: resolved
    std::string id_device;
  };
  // The getters return JSON text inside a JSON string, hence the escaped quotes. The result is the
  // number of devices in the list.
  const std::string three = R"({"result": 3, "out": "[\"dev-0\",\"dev-487\",\"dev-491\"]"})";
  const std::string wrong =
      "ERROR: wrong id device alias;\n       see \"cvcli help --id-device\" for explanations.\n";
  // The split is at the first hyphen, so "41-dev-487" leaves "dev-487" as the device part. "4ae"
  // is enough for dev-0 although its printed alias is "4ae8", while "4" and "4a" fit all three
  // hashes and are refused. Matching is case-sensitive, as "4AE8" finds nothing. An empty half or
  // no hyphen at all is a format error. Results 0 and -1 both read as no such device, and a
  // positive result still needs "out" to be an array of strings.
  const std::vector<Case> cases = {
      {"41-4ae8", three, "", "dev-0"},
      {"41-4ae", three, "", "dev-0"},  // shorter than the printed alias, unique
      {"41-4ac09580579e", three, "", "dev-491"},
      {"41-4ae8c42fbe4025b5354ffcead3c163bc", three, "", "dev-0"},
      {"41-dev-487", three, "", "dev-487"},  // the real id, hyphen and all
      {"41-4", three, "ERROR: found more than one device with such id alias. Use longer id alias.\n", ""},
      {"41-4a", three, "ERROR: found more than one device with such id alias. Use longer id alias.\n", ""},
      {"41-4AE8", three, "ERROR: device not found\n", ""},
      {"41-ff", three, "ERROR: device not found\n", ""},
      {"41-", three, wrong, ""},
      {"-4ae8", three, wrong, ""},
      {"414ae8", three, wrong, ""},
      {"41-4ae8", R"({"result": 0})", "ERROR: device not found\n", ""},
      {"41-4ae8", R"({"result": -1})", "ERROR: device not found\n", ""},
      {"41-4ae8", R"({"result": 1, "out": "{"})", "ERROR: failed to parse json as list of devices ids\n", ""},
      {"41-4ae8", R"({"result": 1, "out": "\"dev-0\""})", "ERROR: failed to parse json as list of devices ids\n", ""},
      {"41-4ae8", R"({"result": 1, "out": "[{\"id\":\"dev-0\"}]"})", "ERROR: failed to parse json as list of devices ids\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + " " + c.list_answer);
    Script(R"({"CV_GetDeviceList": )" + c.list_answer + "}");
    cli::ResolvedDevice device;
    // File() is fetched anew for each case, since MemoryOutput::Clear closes the stream and a
    // pointer kept from before it would refer to a closed file.
    const bool resolved = cli::ResolveDeviceId(out_.File(), c.typed, device);
    EXPECT_EQ(out_.Text(), c.output);
    // Success is silent and each refusal prints a message, so one column gives both the text and
    // the return value.
    EXPECT_EQ(resolved, c.output.empty());
    if (resolved) {
      EXPECT_EQ(device.id_comp, "41");
      EXPECT_EQ(device.id_device, c.id_device);
      // The library is asked about the computer half alone, without the hyphen or the device part.
      EXPECT_EQ(CallOf("CV_GetDeviceList")["args"][0], "41");
    }
  }
}

// Answers for one listing: the getters' texts are compact JSON in "out".
std::string Out(int result, const std::string& json) {
  // The inner JSON is parsed and written compactly before it is wrapped, so the literals below may
  // contain line breaks and spaces. Writing the outer object then escapes the inner quotes: Out(1,
  // R"(["42"])") carries the string ["42"] in "out". Since the text has to parse, broken JSON must
  // be written by hand, as in the "{" case above.
  Json::Value answer(Json::objectValue);
  answer["result"] = result;
  answer["out"] = Core::JsonCompact(ParseJsonText(json));
  return Core::JsonCompact(answer);
}

const char* const kLocalDevices[] = {
    R"({"name": "Stick", "description": "backup", "status": "online", "locked": true,
        "invites": [{"id_invite": "i1", "email": "x@y.z", "status": "created"},
                    {"id_invite": "i2", "email": "q@y.z", "status": "accepted"}]})",
    R"({"name": "Cam", "status": "shared", "locked": false,
        "connect_info": {"id_connection": "55", "id_comp_client": "42", "id_redirector": "",
                         "is_udp": "true", "compress": "lz4"}})",
    R"({"name": "Evil\u001b]0;owned\u0007\tname", "status": "offline"})",
};

std::string LocalScenario() {
  std::string devices;
  // The comma goes before every record but the first, because the records become elements of a
  // JSON array.
  for (const char* device : kLocalDevices) devices += (devices.empty() ? "" : ",") + Out(1, device);
  // An array of answers is used up one per call, in order, so the records must stand in the order
  // of the ids in the device list. The "devices" count has to equal the result of
  // CV_GetDeviceList, 3 here, or the listing stops with an error.
  return R"({"CV_IsReady": {"result": 1}, "CV_GetComputerInfo": )" +
         Out(1, R"({"id_comp": "41", "comp_name": "box", "devices": 3, "local": true})") +
         R"(, "CV_GetDeviceList": )" + Out(3, R"(["dev-0", "dev-487", "dev-491"])") +
         R"(, "CV_GetDeviceInfo": [)" + devices + "]}";
}

std::string RemoteScenario() {
  // Three computers but two device lists: 43 reports 0 devices, and the second list, with dev-491,
  // fits the count of 1 on computer 44. The first two device records belong to 42 and the third to
  // 44. Adding a device means changing the count, the list and the records together.
  return R"({"CV_IsReady": {"result": 1}, "CV_GetComputerList": )" + Out(3, R"(["42", "43", "44"])") +
         R"(, "CV_GetComputerInfo": [)" +
         Out(1, R"({"id_comp": "42", "comp_name": "other", "devices": 2, "status": "online"})") + "," +
         Out(1, R"({"id_comp": "43", "comp_name": "gone", "devices": 0, "status": "offline"})") + "," +
         Out(1, R"({"id_comp": "44", "comp_name": "away", "devices": 1, "status": "offline"})") +
         R"(], "CV_GetDeviceList": [)" + Out(2, R"(["dev-0", "dev-487"])") + "," +
         Out(1, R"(["dev-491"])") + R"(], "CV_GetDeviceInfo": [)" +
         Out(1, R"({"name": "Stick", "status": "shared", "locked": true})") + "," +
         Out(1, R"({"name": "Cam", "description": "desk", "status": "shared",
                    "connect_info": {"id_connection": "56", "id_comp_client": "41",
                                     "id_redirector": "r1", "is_udp": "false", "compress": "zlib"}})") +
         "," + Out(1, R"({"name": "Disk", "status": "offline"})") + "]}";
}

std::string InviteScenario() {
  // A computer of another account carries the owner's "email", and its devices carry "invites";
  // OddLibraryJson below shows the listing failing without either. The two devices cover an invite
  // still in state "created" and an accepted one with a running connection.
  return R"({"CV_IsReady": {"result": 1}, "CV_GetComputerList": )" + Out(1, R"(["50"])") +
         R"(, "CV_GetComputerInfo": )" +
         Out(1, R"({"id_comp": "50", "comp_name": "theirs", "devices": 2, "status": "offline",
                    "email": "o@p.q"})") +
         R"(, "CV_GetDeviceList": )" + Out(2, R"(["dev-0", "dev-491"])") +
         R"(, "CV_GetDeviceInfo": [)" +
         Out(1, R"({"name": "Disk", "status": "online",
                    "invites": [{"id_invite": "i9", "email": "me@x.y", "status": "created"}]})") + "," +
         Out(1, R"({"name": "Pad", "description": "pen", "status": "shared",
                    "connect_info": {"id_connection": "57", "id_comp_client": "41",
                                     "id_redirector": "", "is_udp": "false", "compress": "no"},
                    "invites": [{"id_invite": "i8", "email": "me@x.y", "status": "accepted"}]})") +
         "]}";
}

TEST_F(ListingsTest, ListingGoldens) {
  struct Case {
    const char* golden;
    std::string scenario;
    std::string scope;
    bool devices, verbose, invites;
  };
  // Rows share a scenario and differ in the flags, so a difference between two golden files of one
  // scope comes from the flags alone. The last two arguments of ShowComputers, online and offline,
  // stay true, which applies no status filter.
  const std::vector<Case> cases = {
      {"show_local.txt", LocalScenario(), "local", true, false, true},
      {"show_local_verbose.txt", LocalScenario(), "local", true, true, true},
      {"show_remote.txt", RemoteScenario(), "remote", true, false, true},
      {"show_remote_verbose.txt", RemoteScenario(), "remote", true, true, false},
      {"show_remote_no_devices.txt", RemoteScenario(), "remote", false, false, true},
      {"show_invite.txt", InviteScenario(), "other", true, false, false},
      {"show_invite_verbose.txt", InviteScenario(), "other", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    Script(c.scenario);
    auto operations = Operations();
    EXPECT_EQ(operations.ShowComputers(c.scope, c.devices, c.verbose, c.invites, true, true), 0);
    ExpectGolden(c.golden, out_.Text());
  }
}

TEST_F(ListingsTest, FiltersAndEmptyLists) {
  struct Case {
    std::string scope;
    bool online, offline;
    std::string filter;
    std::string line;
  };
  // With both flags set the library gets the bare scope as its filter, and with one flag the
  // status is put in front, as in "online-remote". The same choice picks the ending of the
  // message.
  const std::vector<Case> cases = {
      {"remote", true, true, "remote", "This account has no remote computers\n"},
      {"remote", true, false, "online-remote", "This account has no remote computers which are online\n"},
      {"remote", false, true, "offline-remote", "This account has no remote computers which are offline\n"},
      {"other", true, true, "other", "There is no invites from other accounts\n"},
      {"other", true, false, "online-other", "There is no invites from other accounts which are online\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Result 0 with an empty array is a valid answer, so the command reports an empty list and
    // returns 0. A refusal is -1, tested in OddLibraryJson.
    Script(R"({"CV_IsReady": {"result": 1}, "CV_GetComputerList": {"result": 0, "out": "[]"}})");
    auto operations = Operations();
    EXPECT_EQ(operations.ShowComputers(c.scope, true, false, true, c.online, c.offline), 0);
    EXPECT_EQ(out_.Text(), c.line);
    EXPECT_EQ(CallOf("CV_GetComputerList")["args"][0], c.filter);
  }
  // An unknown scope is rejected before the library is touched: the call log stays empty, without
  // even CV_IsReady.
  Script("{}");
  auto operations = Operations();
  EXPECT_EQ(operations.ShowComputers("all", true, false, true, true, true), 1);
  EXPECT_EQ(out_.Text(), "ERROR: wrong filter value.\n");
  EXPECT_TRUE(Names().empty());
}

// Library texts of a wrong shape end the listing with the step's message.
TEST_F(ListingsTest, OddLibraryJson) {
  struct Case {
    const char* name;
    std::string scope;
    std::string answers;  // beside "CV_IsReady"
    std::string output;
    // Failure is the usual outcome here. The row with a connection and invites of wrong types sets
    // 0, because those fields are read as if empty and the listing goes on.
    int result = 1;
  };
  const std::string local_record =
      R"("CV_GetComputerInfo": )" + Out(1, R"({"id_comp": "41", "comp_name": "box", "devices": 1, "local": true})");
  // This line is printed before the devices are read, so it stays in the output when a later step
  // fails.
  const std::string head = "41\tLocal computer: 'box' (1 devices)\n";
  // Lists are checked twice. A result of 2 against a record that says 1 device gives "Wrong number
  // of devices", and a result of 1 with two array entries gives the mismatch message. The alias
  // "41-0c" comes from md5("a"), which starts with 0cc1. The types of the record's "devices" and
  // "local" are strict: a count or flag given as text ends the listing.
  const std::vector<Case> cases = {
      {"local record refused", "local", R"("CV_GetComputerInfo": {"result": 0})",
       "ERROR: can't get info about local computer.\n"},
      {"local record an array", "local", R"("CV_GetComputerInfo": {"result": 1, "out": "[1]"})",
       "ERROR: bad data format with local computer info.\n"},
      {"local count a text", "local",
       R"("CV_GetComputerInfo": )" + Out(1, R"({"id_comp": "41", "devices": "1", "local": true})"),
       "ERROR: bad data format with local computer info.\n"},
      {"local flag a text", "local",
       R"("CV_GetComputerInfo": )" + Out(1, R"({"id_comp": "41", "devices": 1, "local": "true"})"),
       "ERROR: wrong data returned.\n"},
      {"device count differs", "local", local_record + R"(, "CV_GetDeviceList": )" + Out(2, R"(["a", "b"])"),
       head + "Wrong number of devices: 2\n"},
      {"device list a text", "local", local_record + R"(, "CV_GetDeviceList": )" + Out(1, R"("a")"),
       head + "ERROR: failed to parse json as list of devices ids\n"},
      {"device list longer", "local", local_record + R"(, "CV_GetDeviceList": )" + Out(1, R"(["a", "b"])"),
       head + "ERROR: number of devices mismatch\n"},
      {"device record refused", "local",
       local_record + R"(, "CV_GetDeviceList": )" + Out(1, R"(["a"])") + R"(, "CV_GetDeviceInfo": {"result": 0})",
       head + "\tDevices:\nERROR: failed to read info about device\n"},
      {"device record a text", "local",
       local_record + R"(, "CV_GetDeviceList": )" + Out(1, R"(["a"])") + R"(, "CV_GetDeviceInfo": )" + Out(1, R"("x")"),
       head + "\tDevices:\nERROR: failed to parse info about device\n"},
      {"connection and invites of wrong types", "local",
       local_record + R"(, "CV_GetDeviceList": )" + Out(1, R"(["a"])") + R"(, "CV_GetDeviceInfo": )" +
           Out(1, R"({"name": ["n"], "status": "shared", "connect_info": "x", "invites": "y", "locked": "yes"})"),
       head + "\tDevices:\n41-0c\t\t - connected to computer \n", 0},
      {"computer list refused", "remote", R"("CV_GetComputerList": {"result": -1})",
       "ERROR: can't get list of remote computers\n"},
      {"computer list an object", "remote", R"("CV_GetComputerList": )" + Out(1, R"({"42": 1})"),
       "ERROR: can't parse list of remote computers\n"},
      {"computer list of numbers", "remote", R"("CV_GetComputerList": )" + Out(1, "[42]"),
       "ERROR: can't parse list of remote computers\n"},
      {"computer list longer", "remote", R"("CV_GetComputerList": )" + Out(1, R"(["42", "43"])"),
       "ERROR: number of remote computers mismatch\n"},
      {"remote record refused", "remote",
       R"("CV_GetComputerList": )" + Out(1, R"(["42"])") + R"(, "CV_GetComputerInfo": {"result": 0})",
       "ERROR: can't get info about remote computer 42\n"},
      {"remote record not an object", "remote",
       R"("CV_GetComputerList": )" + Out(1, R"(["42"])") + R"(, "CV_GetComputerInfo": )" + Out(1, "[]"),
       "ERROR: can't parse info about remote computer 42\n"},
      {"invite computer without e-mail", "other",
       R"("CV_GetComputerList": )" + Out(1, R"(["50"])") + R"(, "CV_GetComputerInfo": )" +
           Out(1, R"({"comp_name": "t", "devices": 1, "email": ""})"),
       "ERROR: remote computer 50 from other account has no user email.\n"},
      {"invite device without invites", "other",
       R"("CV_GetComputerList": )" + Out(1, R"(["50"])") + R"(, "CV_GetComputerInfo": )" +
           Out(1, R"({"comp_name": "t", "devices": 1, "email": "o@p.q"})") + R"(, "CV_GetDeviceList": )" +
           Out(1, R"(["a"])") + R"(, "CV_GetDeviceInfo": )" + Out(1, R"({"name": "n", "invites": "i"})"),
       "50\tComputer of <o@p.q> 't' (1 invites)\n\tDevices:\n"
       "ERROR: no detailed info about invite from other account\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CV_IsReady is scripted for all rows, so each failure comes from the answers of the row and
    // not from the login check. A row needs at least one answer, or the comma would break the
    // JSON.
    Script(R"({"CV_IsReady": {"result": 1}, )" + c.answers + "}");
    auto operations = Operations();
    EXPECT_EQ(operations.ShowComputers(c.scope, true, false, true, true, true), c.result);
    EXPECT_EQ(out_.Text(), c.output);
  }
}

}  // namespace
}  // namespace corvane::testing
