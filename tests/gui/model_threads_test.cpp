// The model is written on the control library's thread while the GUI thread
// reads it, and its delegate calls back into it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui/model.h"
#include "tests/gui/model_fixture.h"

namespace corvane::testing {
namespace {

using ModelThreadsTest = ModelTest;

// Also the yardstick for the least number of delegate calls expected at the end of the first test.
constexpr int kUpdates = 10000;
// The empty last entry means that an update brings no new status. Write picks from the seven
// entries, while Computer uses index modulo 6 and so never picks the empty one.
const char* const kStatuses[] = {"connecting", "sharing", "done", "reconnecting",
                                 "disconnecting", "aborted", ""};

// Builds a record from the number alone, so a run can be repeated exactly. For i = 9 it is N4,
// offline, with another account's e-mail and the devices d1, d2 and d3; d1 is online and carries a
// connect_info with "reconnecting" and client N0.
Json::Value Computer(int i) {
  Json::Value computer(Json::objectValue);
  const std::string id = "N" + std::to_string(i % 5);
  computer["id_comp"] = id;
  computer["local"] = i % 5 == 0;
  computer["status"] = i % 3 == 0 ? "offline" : "online";
  if (i % 4 == 1) computer["email"] = "other@example.com";
  for (int d = 0; d < 3; ++d) {
    Json::Value device(Json::objectValue);
    device["kind"] = "usbdevice";
    // Three consecutive numbers modulo 4 give three different ids and leave one out. The missing
    // one changes with i, so devices come and go under the reader.
    device["id_device"] = "d" + std::to_string((i + d) % 4);
    device["status"] = (i + d) % 2 ? "online" : "offline";
    // Of three consecutive numbers exactly one is divisible by 3, so one device in each record has
    // a connect_info.
    if ((i + d) % 3 == 0) {
      device["connect_info"]["status"] = kStatuses[(i + d) % 6];
      device["connect_info"]["id_comp_client"] = "N" + std::to_string(d);
    }
    computer["devices"].append(device);
  }
  return computer;
}

void Write(CModel& model, int i) {
  const std::string node = "N" + std::to_string(i % 5);
  const std::string device = "d" + std::to_string(i % 4);
  // The remainder of 8 picks the operation and that of 5 the node. As 5 and 8 share no factor,
  // each operation meets each of the five nodes in turn.
  switch (i % 8) {
    case 0:
    case 1:
      model.UpdateNode(Computer(i));
      break;
    case 2:
      // Both counters are never negative, which CheckOnce relies on when it counts a negative one
      // as broken.
      model.UpdateConnectionStatus(node, device, "c" + std::to_string(i % 7), kStatuses[i % 7],
                                   i % 2 ? "true" : "", i, i / 2.0);
      break;
    case 3:
      model.MarkDeviceBusy(node, device);
      break;
    case 4:
      model.FinishDeviceOperation(node, device, 1 + i % 12, i % 3 != 0);
      break;
    case 5: {
      Json::Value banners(Json::objectValue);
      banners["partial"] = i % 2 ? "true" : "false";
      banners["banners"]["b" + std::to_string(i % 9)]["valid"] = i % 5 ? "true" : "false";
      model.SetBanners(banners);
      break;
    }
    case 6:
      model.SetRowError(node, i % 2 ? device : "", "header", "text");
      model.SetShareSettingsKey(node + "|" + device);
      break;
    case 7:
      // Rare events: of 10000 updates 125 remove a node and five reset the model, at 7, 2007,
      // 4007, 6007 and 8007. More of them would leave the reader little to look at.
      if (i % 80 == 7) model.RemoveNode(node);
      if (i % 2000 == 7) model.Reset();
      model.CloseRowError(node, device);
      break;
  }
}

// What a reader may always rely on; counts the broken promises.
int CheckOnce(const CModel& model) {
  int broken = 0;
  std::set<std::string> seen;
  for (const auto& node : model.GetOrderedNodes()) {
    // The null test comes first because the id is read right after it. insert() reports false for
    // an id already seen, so a computer listed twice counts as broken.
    if (!node || !seen.insert(node->node_id).second) {
      ++broken;
      continue;
    }
    // The list is the reader's own but the records in it are shared with the writer, so walking
    // the device map needs the lock. It is released after each node, which lets the writer in
    // between.
    auto lock = model.LockNodes();
    for (const auto& [id, device] : node->devices) {
      if (!device || device->key != node->node_id + "|" + id) ++broken;
      if (device && (device->state < 1 || device->state > 4)) ++broken;
    }
  }
  for (int n = 0; n < 5; ++n)
    for (int d = 0; d < 4; ++d) {
      const std::string node = "N" + std::to_string(n);
      const std::string device = "d" + std::to_string(d);
      // Every field, as a row reads them to show the connection.
      if (auto status = model.GetConnectionStatus(node, device))
        if (status->node_id != node || status->device_id != device || status->kbytes_in < 0 ||
            status->kbytes_out < 0 || status->status.size() > 64)
          ++broken;
    }
  std::string last;
  for (const auto& banner : model.GetBanners()) {
    // Ids must rise strictly, so this catches a wrong order as well as a duplicate.
    if (!last.empty() && banner.id <= last) ++broken;
    last = banner.id;
  }
  // The results change from moment to moment and are not compared; the calls are here to run
  // against the writer.
  model.HasOtherNodes();
  model.HasConnectedDevices();
  return broken;
}

TEST_F(ModelThreadsTest, AWriterAndAReaderWithADelegateThatCallsBack) {
  CModel& model = Make();
  // Atomic because the hook runs on whichever thread made the model call the delegate.
  std::atomic<int> reentered{0};
  // Reads the model from inside its own delegate call, as a GUI would. A model that still held its
  // lock at this point would risk a deadlock, or show up in CallsUnderLock below.
  delegate_.hook = [&](const std::string& call) {
    if (call == "RefreshDevices") {
      for (const auto& node : model.GetOrderedNodes())
        model.FindDevice(node->node_id, "d0");
      model.ShareSettingsKey();
    } else if (call.rfind("RefreshConnection ", 0) == 0) {
      model.GetConnectionStatus("N1", "d1");
    } else if (call == "UpdateBanners") {
      model.GetBanners();
    } else if (call == "AccountChanged") {
      model.Email();
    }
    ++reentered;
    delegate_.Take();  // keep the record short
  };

  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kUpdates; ++i) Write(model, i);
    done = true;
  });
  auto reader = std::async(std::launch::async, [&] {
    int rounds = 0;
    // Runs at least one round even if the writer is done before this thread starts, so the check
    // for more than zero rounds cannot fail by chance.
    while (!done || rounds == 0) {
      broken += CheckOnce(model);
      ++rounds;
    }
    return rounds;
  });

  // One point in time for both waits, so together they take at most 180 seconds and not twice
  // that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  if (writer.wait_until(deadline) != std::future_status::ready ||
      reader.wait_until(deadline) != std::future_status::ready) {
    // A deadlock: the threads can never be joined, so end the program here.
    std::fprintf(stderr, "model threads did not finish within 180 s\n");
    // A future from std::async waits for its thread in its destructor, so returning with a failed
    // check would hang here as well.
    std::abort();
  }
  EXPECT_GT(reader.get(), 0);
  EXPECT_EQ(broken.load(), 0);
  // Guards against a run that proves nothing: more than 5000 delegate calls must have gone through
  // the hook.
  EXPECT_GT(reentered.load(), kUpdates / 2);
  EXPECT_EQ(delegate_.CallsUnderLock(), 0);
  EXPECT_EQ(ModelLock::HeldByThisThread(), 0);
  // Once more with the writer finished, so that a broken final state is found as well.
  EXPECT_EQ(CheckOnce(model), 0);
}

// A row reads its connection's record while the library's thread goes on
// updating it: the row's copy holds one update or the next, never a record
// written under it (which ThreadSanitizer reports).
TEST_F(ModelThreadsTest, ARowReadsItsConnectionWhileTheLibraryUpdatesIt) {
  CModel& model = Make();
  // The record has to exist before the loop starts, because a missing one is counted as broken.
  model.UpdateConnectionStatus("R", "d", "c1", "connecting", "", 0, 0);
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  auto writer = std::async(std::launch::async, [&] {
    // Both counters get the same i, so a copy in which they differ mixes two updates. Counting
    // starts at 1, since a zero counter means "no news" to the model.
    for (int i = 1; i <= kRounds; ++i)
      model.UpdateConnectionStatus("R", "d", "c1", i % 2 ? "sharing" : "reconnecting", "", i, i);
    done = true;
  });
  // A plain int will do, as only the test's own thread touches it.
  int broken = 0;
  while (!done) {
    const auto status = model.GetConnectionStatus("R", "d");
    if (!status || status->kbytes_in != status->kbytes_out ||
        (status->status != "sharing" && status->status != "reconnecting" &&
         status->status != "connecting"))
      ++broken;
    delegate_.Take();  // keep the record short
  }
  // Waits for the writer's thread and passes on an exception from it, so the last record can be
  // read afterwards without a race.
  writer.get();
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(model.GetConnectionStatus("R", "d")->kbytes_in, kRounds);
}

}  // namespace
}  // namespace corvane::testing
