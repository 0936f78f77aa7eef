/*
 * Checks CModel, the GUI's state, from outside: a test feeds it config files, service records or
 * setter calls, then reads back getters, the stored gui.conf and the calls its delegate received.
 * Each test takes a model from Make(), so config files a test needs are written before that call.
 * The delegate keeps a running record of calls, and Take() returns and empties it; a test
 * therefore calls Take() once before the step it measures, to drop what the setup caused. Rows are
 * addressed throughout by a node id and a device id, joined as "R|d1" where a single key is
 * needed.
 */
#include "gui/model.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "tests/gui/model_fixture.h"

namespace corvane::testing {
namespace {

using Calls = std::vector<std::string>;

// Writes a missing entry as "<null>", so a hole in the list shows up as a readable mismatch
// instead of a crash on the null pointer.
std::vector<std::string> Ids(const std::vector<std::shared_ptr<NodeInfo>>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node ? node->node_id : "<null>");
  return ids;
}

// Settings.

TEST_F(ModelTest, AFreshStoreGainsTheDefaultsAndMainConfStaysUntouched) {
  // These two keys are not GUI choices. The text is kept so that the end of the test can compare
  // the file byte for byte, which also catches a rewrite that only changes the formatting.
  const std::string main_conf = R"({"gui_port":"11235","server_host":"central.example"})" "\n";
  WriteMainConf(main_conf);
  CModel& model = Make();
  EXPECT_TRUE(model.AutoReconnect());
  EXPECT_TRUE(model.ShowTraffic());
  EXPECT_EQ(model.DefaultCompression(), 2);
  EXPECT_EQ(model.Email(), "");

  // The six switches below plus default_compression make the seven keys counted further down. A
  // stored e-mail would be an eighth, so the count also shows that an empty e-mail is not written
  // out.
  const Json::Value stored = StoredGui();
  for (const char* key : {"auto_reconnect", "keep_dev", "show_offline_nodes", "show_usb_devices",
                          "show_serial_ports", "show_traffic"}) {
    // jsoncpp's asString() also converts numbers and booleans, so without the type check a stored
    // 1 would pass for the string "1".
    ASSERT_TRUE(stored[key].isString()) << key;
    EXPECT_EQ(stored[key].asString(), "1") << key;
  }
  EXPECT_EQ(stored["default_compression"], Json::Value("2"));
  EXPECT_EQ(stored.size(), 7u);
  struct stat st {};
  ASSERT_EQ(::stat(GuiConf().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(MainConf()), main_conf);
}

TEST_F(ModelTest, StoredValuesAreNormalisedAndMainConfChoicesTakenOver) {
  // Three cases in one store: "5" is neither "0" nor "1" and is normalised to "1", "7" is a
  // compression value kept as it stands, and keep_dev clashes with the "1" in main.conf below.
  WriteGuiConf(R"({"show_traffic": "5", "default_compression": "7", "keep_dev": "0"})");
  const std::string main_conf =
      R"({"show_usb_devices":"0","keep_dev":"1","email":"old@example.com"})" "\n";
  WriteMainConf(main_conf);
  CModel& model = Make();
  EXPECT_TRUE(model.ShowTraffic());
  EXPECT_EQ(model.DefaultCompression(), 7);
  EXPECT_FALSE(model.KeepDevices());     // gui.conf wins over main.conf
  EXPECT_FALSE(model.ShowUsbDevices());  // taken over from main.conf
  EXPECT_EQ(model.Email(), "old@example.com");

  // The merged result is written back: show_usb_devices was absent from gui.conf and now stands
  // there as "0", so the choice no longer depends on main.conf. That file itself must keep its old
  // text, as the last check shows.
  const Json::Value stored = StoredGui();
  EXPECT_EQ(stored["show_traffic"], Json::Value("1"));
  EXPECT_EQ(stored["default_compression"], Json::Value("7"));
  EXPECT_EQ(stored["keep_dev"], Json::Value("0"));
  EXPECT_EQ(stored["show_usb_devices"], Json::Value("0"));
  EXPECT_EQ(ReadFile(MainConf()), main_conf);
}

TEST_F(ModelTest, SettersSaveTheirKeysAndAnEmptyEmailKeepsTheOld) {
  CModel& model = Make();
  // None of these four setters tells the delegate anything, which the empty Take() after them
  // confirms.
  model.SetShowOfflineNodes(false);
  model.SetShowSerialPorts(false);
  model.SetAutoReconnect(false);
  model.SetDefaultCompression(0);
  EXPECT_TRUE(delegate_.Take().empty());
  model.SetEmail("me@example.com");
  // An empty address is announced like the first one, hence two AccountChanged calls, but the old
  // address stays both in memory and in the store. A caller cannot clear the account with
  // SetEmail("").
  model.SetEmail("");
  EXPECT_EQ(delegate_.Take(), (Calls{"AccountChanged", "AccountChanged"}));
  EXPECT_EQ(model.Email(), "me@example.com");

  const Json::Value stored = StoredGui();
  EXPECT_EQ(stored["show_offline_nodes"], Json::Value("0"));
  EXPECT_EQ(stored["show_serial_ports"], Json::Value("0"));
  EXPECT_EQ(stored["auto_reconnect"], Json::Value("0"));
  EXPECT_EQ(stored["default_compression"], Json::Value("0"));
  EXPECT_EQ(stored["email"], Json::Value("me@example.com"));
  // Saving goes to gui.conf alone; a main.conf that was not there is not created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(MainConf()));

  // A second model reads what the first one saved.
  CModel again;
  // The first model is still in scope, so the values must have reached the file as the setters ran
  // and not when the model was destroyed.
  EXPECT_FALSE(again.ShowOfflineNodes());
  EXPECT_FALSE(again.AutoReconnect());
  EXPECT_EQ(again.DefaultCompression(), 0);
  EXPECT_EQ(again.Email(), "me@example.com");
}

TEST_F(ModelTest, AnUnreadableStoreIsKeptAndTheDefaultsServe) {
  // Cut-off JSON that cannot be parsed. The setter below then changes the value in memory only,
  // because saving would replace a file whose contents the model could not read.
  WriteGuiConf("{ not json");
  CModel& model = Make();
  EXPECT_TRUE(model.ShowTraffic());
  model.SetShowTraffic(false);
  EXPECT_FALSE(model.ShowTraffic());
  EXPECT_EQ(ReadFile(GuiConf()), "{ not json");
}

// Computers.

TEST_F(ModelTest, UpdateNodeCarriesExpandedFlagRowErrorsAndBusyFlags) {
  CModel& model = Make();
  // The arguments are id, status, e-mail, the local flag and the devices with their states.
  model.UpdateNode(Computer("R", "online", "", false, {{"d1", "on"}, {"d2", "on"}}));
  EXPECT_EQ(delegate_.Take(), Calls{"RefreshDevices"});
  const auto first = model.GetOrderedNodes().at(0);
  {
    // The node is the model's own shared record, not a copy, so writing to it needs the model's
    // lock. The inner scope releases the lock before the test calls the model again.
    auto lock = model.LockNodes();
    EXPECT_TRUE(first->expanded);  // a new computer starts expanded
    first->expanded = false;       // the row folds it
  }
  // An empty device id means the row of the computer itself. Its key still has the separator,
  // "R|", which keeps it apart from the device keys such as "R|d1".
  model.SetRowError("R", "", "Header", "computer error");
  model.SetRowError("R", "d1", "Header", "device error");
  EXPECT_TRUE(model.MarkDeviceBusy("R", "d2"));

  // The record from the service knows nothing of folding, errors or busy flags, so the model has
  // to carry them over by id. d1 keeps its error and d2 its busy flag although both are now off,
  // while d3 is new and starts with neither.
  model.UpdateNode(Computer("R", "offline", "", false, {{"d1", "off"}, {"d2", "off"}, {"d3", "on"}}));
  // Looked up again instead of reading through first, so that the checks hold even if the update
  // put a new record in place of the old one.
  const auto node = model.GetOrderedNodes().at(0);
  EXPECT_FALSE(node->online);
  EXPECT_FALSE(node->expanded);
  ASSERT_TRUE(node->error);
  EXPECT_EQ(node->error->text, "computer error");
  EXPECT_EQ(node->error->key, "R|");
  ASSERT_TRUE(node->devices.at("d1")->error);
  // SetRowError takes no severity; 2 is what the model fills in for a row error.
  EXPECT_EQ(node->devices.at("d1")->error->severity, 2);
  EXPECT_EQ(node->devices.at("d1")->error->key, "R|d1");
  EXPECT_TRUE(node->devices.at("d2")->busy);
  EXPECT_FALSE(node->devices.at("d3")->busy);
  EXPECT_FALSE(node->devices.at("d3")->error);

  // The device's error and the computer's error are separate records, so closing one leaves the
  // other and both need their own call.
  model.CloseRowError("R", "d1");
  model.CloseRowError("R", "");
  EXPECT_FALSE(model.FindDevice("R", "d1")->error);
  EXPECT_FALSE(model.GetOrderedNodes().at(0)->error);
  delegate_.Take();
  // Row errors of what the model does not hold: nothing stored, nothing called.
  model.SetRowError("X", "", "h", "t");
  model.SetRowError("R", "nope", "h", "t");
  model.CloseRowError("X", "d1");
  EXPECT_TRUE(delegate_.Take().empty());
}

TEST_F(ModelTest, TheLocalComputerSetsTheNodeIdAndComesFirst) {
  CModel& model = Make();
  // The computers arrive out of order on purpose, so the expected list cannot come from the order
  // of arrival. An empty e-mail here marks the account's own computer, since this model has no
  // e-mail set either.
  model.UpdateNode(Computer("B-other-offline", "offline", "x@example.com"));
  model.UpdateNode(Computer("C-mine", "online"));
  model.UpdateNode(Computer("D-other", "online", "x@example.com"));
  model.UpdateNode(Computer("E-mine-offline", "offline"));
  model.UpdateNode(Computer("A-mine", "online"));
  model.UpdateNode(Computer("Z-local", "online", "", true, {{"d", "on"}}));
  EXPECT_EQ(model.LocalNodeId(), "Z-local");
  // The local computer leads, then the online ones of this account, then online ones of others,
  // then the offline ones. Among the offline ones the account does not count: B-other-offline
  // stands before E-mine-offline by plain sorting. Names are built from the ids here, so sorting
  // by either gives this list.
  EXPECT_EQ(Ids(model.GetOrderedNodes()),
            (std::vector<std::string>{"Z-local", "A-mine", "C-mine", "D-other", "B-other-offline",
                                      "E-mine-offline"}));
  // An empty node id stands for the local computer, here and in FindDevice below.
  EXPECT_EQ(model.GetNodeName(""), "name of Z-local");
  EXPECT_EQ(model.GetNodeName("D-other"), "name of D-other");
  EXPECT_EQ(model.GetNodeName("nope"), "");
  EXPECT_TRUE(model.FindDevice("", "d"));
  EXPECT_TRUE(model.IsOwnAccountNode("A-mine"));
  EXPECT_FALSE(model.IsOwnAccountNode("D-other"));
  // A computer the model does not hold is not counted as the account's own, so the answer is false
  // rather than an error.
  EXPECT_FALSE(model.IsOwnAccountNode("nope"));

  // A node id given before the computer's record says "local": one row.
  model.SetLocalNodeId("C-mine");
  // The id set by hand wins over the "local" flag in the records. Z-local still carries that flag
  // but is no longer the local id, so it is left out: five rows for six records, and never two
  // local rows.
  EXPECT_EQ(Ids(model.GetOrderedNodes()),
            (std::vector<std::string>{"C-mine", "A-mine", "D-other", "B-other-offline",
                                      "E-mine-offline"}));
  model.SetLocalNodeId("Z-local");

  delegate_.Take();
  // Removing an id that was never there still calls RefreshDevices, which is why two calls are
  // expected for one real removal. Without its local row the list starts with A-mine, and C-mine
  // is back in its sorted place.
  model.RemoveNode("Z-local");
  model.RemoveNode("never-there");
  EXPECT_EQ(delegate_.Take(), (Calls{"RefreshDevices", "RefreshDevices"}));
  EXPECT_EQ(Ids(model.GetOrderedNodes()),
            (std::vector<std::string>{"A-mine", "C-mine", "D-other", "B-other-offline",
                                      "E-mine-offline"}));
}

TEST_F(ModelTest, HasOtherNodes) {
  CModel& model = Make();
  EXPECT_FALSE(model.HasOtherNodes());
  // The local computer does not count as another one, so the answer changes only when R arrives,
  // and it stays true after L has gone.
  model.UpdateNode(Computer("L", "online", "", true));
  EXPECT_FALSE(model.HasOtherNodes());
  model.UpdateNode(Computer("R"));
  EXPECT_TRUE(model.HasOtherNodes());
  model.RemoveNode("L");
  EXPECT_TRUE(model.HasOtherNodes());
}

// Device operations.

TEST_F(ModelTest, BusyFlagAndTheEffectOfEachFinishedOperation) {
  // Each row is one finished operation with the state expected afterwards. A lock takes effect
  // only on a local device and only on success; connect, disconnect and forget only on a remote
  // one. So a successful kForgetConnection turns "on" into kDeviceOffline, while a local kConnect
  // leaves kDeviceOnline. Kind 99 shows that an unexpected number changes nothing but still ends
  // the busy state.
  const struct {
    int kind;
    bool local;
    const char* state;  // "on" or "connected"
    bool ok;
    int state_after;
    bool locked_after;
  } cases[] = {
      {CModel::kLock, true, "on", true, kDeviceOnline, true},
      {CModel::kLock, true, "on", false, kDeviceOnline, false},
      {CModel::kLock, false, "on", true, kDeviceOnline, false},
      {CModel::kConnect, false, "on", true, kDeviceConnected, false},
      {CModel::kConnect, false, "on", false, kDeviceOnline, false},
      {CModel::kConnect, true, "on", true, kDeviceOnline, false},
      {CModel::kDisconnect, false, "connected", true, kDeviceOnline, false},
      {CModel::kDisconnect, false, "connected", false, kDeviceConnected, false},
      {CModel::kDisconnect, false, "on", true, kDeviceOnline, false},
      {CModel::kForgetConnection, false, "on", true, kDeviceOffline, false},
      {CModel::kForgetConnection, false, "on", false, kDeviceOnline, false},
      {CModel::kSetDisconnectTimeout, true, "on", true, kDeviceOnline, false},
      {CModel::kSendInvite, true, "on", true, kDeviceOnline, false},
      {CModel::kAcceptInvite, false, "connected", true, kDeviceConnected, false},
      {CModel::kDeleteInvite, false, "on", true, kDeviceOnline, false},
      {99, false, "connected", true, kDeviceConnected, false},
  };
  for (const auto& c : cases) {
    // The cases share the same check lines, so a failure message needs this trace to tell which
    // case it belongs to.
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " local " << c.local << " "
                                      << c.state << " ok " << c.ok);
    // Taken anew for each case, since an earlier case may have left its device locked or in
    // another state.
    CModel& model = Make();
    // Set for the remote cases too, so that the model can tell R from the local computer.
    model.SetLocalNodeId("L");
    const std::string node = c.local ? "L" : "R";
    model.UpdateNode(Computer(node, "online", "", c.local, {{"d", c.state}}));
    delegate_.Take();

    // A finish without a matching start is refused, changes nothing and makes no delegate call, so
    // a late or repeated result cannot alter the row.
    EXPECT_FALSE(model.FinishDeviceOperation(node, "d", c.kind, c.ok));  // not busy
    EXPECT_TRUE(delegate_.Take().empty());
    EXPECT_TRUE(model.MarkDeviceBusy(node, "d"));
    // The second mark returns false: a row runs one operation at a time, and the caller must start
    // nothing when it gets false.
    EXPECT_FALSE(model.MarkDeviceBusy(node, "d"));
    EXPECT_TRUE(model.FindDevice(node, "d")->busy);
    EXPECT_TRUE(model.FinishDeviceOperation(node, "d", c.kind, c.ok));
    // One refresh comes from the first mark and one from the finish; the refused second mark adds
    // none.
    EXPECT_EQ(delegate_.Take(), (Calls{"RefreshDevices", "RefreshDevices"}));

    const auto device = model.FindDevice(node, "d");
    EXPECT_FALSE(device->busy);
    EXPECT_EQ(device->state, c.state_after);
    // The locked flag is compared for local devices only, so locked_after in the remote rows of
    // the table is not checked.
    if (c.local) {
      EXPECT_EQ(device->locked, c.locked_after);
    }
  }
}

TEST_F(ModelTest, OperationsOnAnUnknownDeviceStillRefresh) {
  CModel& model = Make();
  // No computer R has been added, yet the mark is accepted and can be finished. The busy state is
  // therefore kept by row key and does not depend on a device record being there.
  EXPECT_TRUE(model.MarkDeviceBusy("R", "d"));
  EXPECT_TRUE(model.FinishDeviceOperation("R", "d", CModel::kConnect, true));
  EXPECT_EQ(delegate_.Take(), (Calls{"RefreshDevices", "RefreshDevices"}));
}

TEST_F(ModelTest, ASuccessfulLockClosesThatDevicesShareSettings) {
  CModel& model = Make();
  model.UpdateNode(Computer("L", "online", "", true, {{"d", "on"}, {"e", "on"}}));
  // The key names the row whose share settings are open, in the same "node|device" form as the
  // error keys.
  model.SetShareSettingsKey("L|d");
  model.SetShareSettingsKey("L|d");  // equal: nothing
  delegate_.Take();

  model.MarkDeviceBusy("L", "d");
  // A failed lock leaves the device shareable, so its settings stay open.
  model.FinishDeviceOperation("L", "d", CModel::kLock, false);
  EXPECT_EQ(model.ShareSettingsKey(), "L|d");
  model.MarkDeviceBusy("L", "e");
  // This lock succeeds but belongs to row "L|e", so the settings of "L|d" must stay open.
  model.FinishDeviceOperation("L", "e", CModel::kLock, true);
  EXPECT_EQ(model.ShareSettingsKey(), "L|d");  // another row's
  delegate_.Take();

  model.MarkDeviceBusy("L", "d");
  model.FinishDeviceOperation("L", "d", CModel::kLock, true);
  EXPECT_EQ(model.ShareSettingsKey(), "");
  EXPECT_TRUE(model.FindDevice("L", "d")->locked);
  // A successful lock alone gives two refreshes, one for the mark and one for the finish. The
  // third comes from clearing the share settings key.
  EXPECT_EQ(delegate_.Take(), (Calls{"RefreshDevices", "RefreshDevices", "RefreshDevices"}));
  // The delegate may call back into the model, so the model has to release its lock before each
  // delegate call; the fixture counts calls that break this.
  EXPECT_EQ(delegate_.CallsUnderLock(), 0);
}

// Connections.

TEST_F(ModelTest, ConnectionStatusesPerRow) {
  CModel& model = Make();
  model.UpdateNode(Computer("R", "online", "", false, {{"d", "on"}}));
  delegate_.Take();

  // Without a node id or without a device id there is no row to attach the status to, so these two
  // updates are dropped and the delegate hears nothing.
  model.UpdateConnectionStatus("", "d", "c1", "connecting", "", 0, 0);
  model.UpdateConnectionStatus("R", "", "c1", "connecting", "", 0, 0);
  EXPECT_TRUE(delegate_.Take().empty());
  EXPECT_FALSE(model.GetConnectionStatus("R", "d"));

  // Three updates for the same connection are merged, and an empty status or a zero counter means
  // "no news". The third carries no status and 0 in, so "done" and 10.5 stay from the second and
  // only the 20 out is added.
  model.UpdateConnectionStatus("R", "d", "c1", "connecting", "false", 0, 0);
  model.UpdateConnectionStatus("R", "d", "c1", "done", "", 10.5, 0);
  model.UpdateConnectionStatus("R", "d", "c1", "", "", 0, 20);
  auto status = model.GetConnectionStatus("R", "d");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection_id, "c1");
  EXPECT_EQ(status->node_id, "R");
  EXPECT_EQ(status->device_id, "d");
  EXPECT_EQ(status->status, "done");
  EXPECT_FALSE(status->auto_connect);
  // Exact comparison is fine here, as 10.5 and 20 have exact binary forms and are stored without
  // arithmetic.
  EXPECT_EQ(status->kbytes_in, 10.5);
  EXPECT_EQ(status->kbytes_out, 20);
  // The count and value constructor: the same call three times, one for each update above.
  EXPECT_EQ(delegate_.Take(), Calls(3, "RefreshConnection R d"));
  EXPECT_FALSE(model.FindDevice("R", "d")->busy);  // not the service's own connect

  // A new connection for the row replaces the old one.
  model.UpdateConnectionStatus("R", "d", "c2", "connecting", "", 0, 0);
  status = model.GetConnectionStatus("R", "d");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection_id, "c2");
  // Counters are merged only within one connection id. With c2 the zero is taken as it is, and the
  // 10.5 of c1 does not leak into the new record.
  EXPECT_EQ(status->kbytes_in, 0);
}

TEST_F(ModelTest, AbortedConnectionsEndTheServicesConnectAndTheConnectedState) {
  CModel& model = Make();
  model.SetLocalNodeId("L");
  // R is remote, because the local id is L. Device d starts out connected and e merely online, so
  // the two halves of the test begin from different states.
  model.UpdateNode(Computer("R", "online", "", false, {{"d", "connected"}, {"e", "on"}}));

  // A connect the service started itself makes the row busy until it ends,
  // also when it ends as "aborted" for a connection the model held.
  model.UpdateConnectionStatus("R", "d", "c1", "connecting", "true", 0, 0);
  EXPECT_TRUE(model.FindDevice("R", "d")->busy);
  // The model holds c1 for this row, so "aborted" ends it: the record is dropped, the busy flag
  // cleared and the device falls back from connected to online.
  model.UpdateConnectionStatus("R", "d", "c1", "aborted", "true", 0, 0);
  EXPECT_FALSE(model.FindDevice("R", "d")->busy);
  EXPECT_EQ(model.FindDevice("R", "d")->state, kDeviceOnline);
  EXPECT_FALSE(model.GetConnectionStatus("R", "d"));

  // "aborted" as the first status of a connection is stored.
  model.UpdateConnectionStatus("R", "e", "c2", "connecting", "true", 0, 0);
  // c3 is not the connection held for the row, which is c2, so this counts as a new connection and
  // its record stays readable. The busy flag set by c2 must still be cleared, or the row would
  // stay blocked.
  model.UpdateConnectionStatus("R", "e", "c3", "aborted", "true", 0, 0);
  EXPECT_FALSE(model.FindDevice("R", "e")->busy);
  auto status = model.GetConnectionStatus("R", "e");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection_id, "c3");
  EXPECT_EQ(status->status, "aborted");
  EXPECT_TRUE(status->auto_connect);

  // The service's connect that succeeds sets the connected state.
  model.UpdateConnectionStatus("R", "e", "c4", "connecting", "true", 0, 0);
  // Unlike the "done" of a connect the user asked for, no FinishDeviceOperation follows here, so
  // the status update itself has to end the busy state and set the connected one.
  model.UpdateConnectionStatus("R", "e", "c4", "done", "true", 0, 0);
  EXPECT_FALSE(model.FindDevice("R", "e")->busy);
  EXPECT_EQ(model.FindDevice("R", "e")->state, kDeviceConnected);
  EXPECT_EQ(delegate_.CallsUnderLock(), 0);
}

// Banners.

TEST_F(ModelTest, BannersFullPartialAndInvalid) {
  CModel& model = Make();
  // b2 is listed before b1 to show that the result is ordered by id. b3 is marked invalid and b4
  // is no object, so two of the four remain.
  model.SetBanners(Parse(R"({"banners": {
      "b2": {"valid": "true", "text": "Maintenance", "url": "https://x.example/m", "severity": 1},
      "b1": {"valid": "true", "text": "Hello", "severity": "2"},
      "b3": {"valid": "false", "text": "gone"},
      "b4": "not an object"}})"));
  auto banners = model.GetBanners();
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].id, "b1");
  // The text "2" is not converted; a severity of the wrong type falls back to 0 and the banner is
  // still accepted.
  EXPECT_EQ(banners[0].severity, 0);  // not an integer
  EXPECT_EQ(banners[1].id, "b2");
  EXPECT_EQ(banners[1].text, "Maintenance");
  EXPECT_EQ(banners[1].url, "https://x.example/m");
  EXPECT_EQ(banners[1].severity, 1);

  // With "partial" the entries are changes to the present set. b1 is no longer valid and goes, b5
  // is added, and b2 is not mentioned and therefore stays. The flag "valid" is accepted as a JSON
  // boolean as well as the text "true".
  model.SetBanners(Parse(R"({"partial": "true", "banners": {
      "b1": {"valid": "no"}, "b5": {"valid": true, "text": "New"}}})"));
  banners = model.GetBanners();
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].id, "b2");
  EXPECT_EQ(banners[1].id, "b5");

  // Without "partial" the event is the whole set, so b2 and b5 disappear. A banner needs no text
  // to be kept.
  model.SetBanners(Parse(R"({"banners": {"b6": {"valid": "true"}}})"));
  ASSERT_EQ(model.GetBanners().size(), 1u);
  EXPECT_EQ(model.GetBanners()[0].id, "b6");
  // An event that is not an object empties the set and is announced like the others, which makes
  // four calls for the four events.
  model.SetBanners(Parse(R"([1, 2, 3])"));
  EXPECT_TRUE(model.GetBanners().empty());
  EXPECT_EQ(delegate_.Take(), Calls(4, "UpdateBanners"));

  model.SetBanners(Parse(R"({"banners": {"a": {"valid": "true"}, "b": {"valid": "true"}}})"));
  delegate_.Take();
  // CloseBanner removes "a" without telling the delegate; the empty list at the end proves that it
  // is really gone.
  model.CloseBanner("a");
  // The second argument asks for a delegate call, but nothing was removed, so none is made.
  model.RemoveBanner("missing", true);
  EXPECT_TRUE(delegate_.Take().empty());
  model.RemoveBanner("b", true);
  EXPECT_EQ(delegate_.Take(), Calls{"UpdateBanners"});
  EXPECT_TRUE(model.GetBanners().empty());
}

// Team.

const char* kTeam = R"({"name": "Lab", "m": {
    "1": {"nick": "alice", "email": "alice@example.com", "st": "ok"},
    "2": {"nick": "bob", "email": "bob@example.com", "st": "ok"},
    "3": {"nick": "carol", "email": "carol@example.com", "st": "disabled"},
    "4": {"nick": "", "email": "anon@example.com", "st": "ok"}}})";

TEST_F(ModelTest, NicksAndDisplayNames) {
  CModel& model = Make();
  // The account's e-mail has to be known before the team arrives, because it is what identifies
  // member "2" as this account.
  model.SetEmail("bob@example.com");
  delegate_.Take();
  model.SetTeamInfo(Parse(kTeam));
  EXPECT_EQ(delegate_.Take(), Calls{"TitleChanged"});
  EXPECT_EQ(model.Nick(), "bob");  // this account is a member under that nick
  // One of four members remains: bob is this account, carol is disabled and the fourth has no
  // nick.
  EXPECT_EQ(model.GetTeamNicks(), std::vector<std::string>{"@alice"});

  EXPECT_EQ(model.GetDisplayName("alice@example.com"), "@alice");
  EXPECT_EQ(model.GetDisplayName("stranger@example.com"), "stranger@example.com");
  EXPECT_EQ(model.GetEmailForNick("@alice"), "alice@example.com");
  EXPECT_EQ(model.GetEmailForNick("alice"), "alice@example.com");
  // One leading "@" is taken off and the rest looked up. "@@alice" becomes "@alice", which is
  // nobody's nick, so that remainder is returned unchanged. An address with "@" in the middle is
  // left alone.
  EXPECT_EQ(model.GetEmailForNick("@@alice"), "@alice");
  EXPECT_EQ(model.GetEmailForNick("@nobody"), "nobody");
  EXPECT_EQ(model.GetEmailForNick("x@example.com"), "x@example.com");

  // Outside the team, the own nick names the own e-mail.
  model.Team().Clear();
  model.SetNick("me");
  // With the team empty, the account's own address still has a name to show, while alice's falls
  // back to the address itself.
  EXPECT_EQ(model.GetDisplayName("bob@example.com"), "me");
  EXPECT_EQ(model.GetDisplayName("alice@example.com"), "alice@example.com");
  // A value that is no object must not wipe the nick already set.
  model.SetTeamInfo(Json::Value("not a team"));
  EXPECT_EQ(model.Nick(), "me");
}

// Reset and account details.

TEST_F(ModelTest, ResetForgetsWhatCameFromTheServiceOnly) {
  CModel& model = Make();
  model.SetEmail("me@example.com");
  model.UpdateNode(Computer("L", "online", "", true, {{"d", "on"}}));
  // A connection on the local device, so that the reset has a connection record to drop as well.
  model.UpdateConnectionStatus("L", "d", "c1", "sharing", "", 0, 0);
  model.SetServerState(1);
  model.SetServerVersion("7.1");
  model.SetAccountDetails("Me", true);
  model.SetTeamInfo(Parse(kTeam));
  model.SetNick("me");
  model.SetBanners(Parse(R"({"banners": {"b": {"valid": "true"}}})"));
  model.SetShareSettingsKey("L|d");
  model.SetShowTraffic(false);
  delegate_.Take();

  model.Reset();
  // One call covers the whole reset; the emptied computer list is not announced separately.
  EXPECT_EQ(delegate_.Take(), Calls{"AccountChanged"});
  EXPECT_EQ(model.Email(), "");
  EXPECT_EQ(model.LocalNodeId(), "");
  // -1 is the value after a reset and replaces the 1 set above.
  EXPECT_EQ(model.ServerState(), -1);
  EXPECT_TRUE(model.GetOrderedNodes().empty());
  EXPECT_FALSE(model.GetConnectionStatus("L", "d"));
  EXPECT_EQ(model.ServerVersion(), "7.1");
  EXPECT_TRUE(model.IsTeamMember());
  EXPECT_EQ(model.AccountUserName(), "Me");
  EXPECT_EQ(model.Nick(), "me");
  EXPECT_EQ(model.GetTeamNicks().size(), 2u);
  EXPECT_EQ(model.GetBanners().size(), 1u);
  EXPECT_EQ(model.ShareSettingsKey(), "L|d");
  EXPECT_FALSE(model.ShowTraffic());
  // The e-mail is emptied in memory but stays in the store, so a model created later can read it
  // again.
  EXPECT_EQ(StoredGui()["email"], Json::Value("me@example.com"));

  // Account details and team membership survive Reset() and need this separate call.
  model.ClearAccountDetails();
  EXPECT_FALSE(model.HasAccountDetails());
  EXPECT_FALSE(model.IsTeamMember());
}

TEST_F(ModelTest, HasConnectedDevices) {
  CModel& model = Make();
  model.SetLocalNodeId("L");
  model.UpdateNode(Computer("R", "online", "", false, {{"d", "on"}}));
  EXPECT_FALSE(model.HasConnectedDevices());
  // A device that is merely online does not count; it takes one in the connected state on a remote
  // computer.
  model.UpdateNode(Computer("S", "online", "", false, {{"d", "connected"}}));
  EXPECT_TRUE(model.HasConnectedDevices());
}

}  // namespace
}  // namespace corvane::testing
