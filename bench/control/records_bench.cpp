// Command records: a command's whole life in the library (record, result,
// "command_result" event, drained by the client) beside a plain map insert,
// update and erase of the same record. Prints figures; never fails. Any
// argument makes it a short smoke run.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <json/json.h>

#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "tests/support/temp_root.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

// Built once per measurement, before the clock starts. Library and Reference use the same
// parameters and result, so both carry the same payload.
Json::Value Parameters() {
  Json::Value parameters(Json::objectValue);
  parameters["id_device"] = "1-2.3";
  parameters["id_comp_server"] = "12345";
  parameters["compress"] = "bestspeed";
  return parameters;
}

// Handed straight to SetCommandResult, so no service or link takes part in the measurement.
Json::Value Result() {
  Json::Value result(Json::objectValue);
  result["command"] = "connect_remote_dev";
  result["tag"] = "gui-1-1700000000-42";
  result["error"] = "OK";
  result["id_connection"] = "777";
  return result;
}

// Nanoseconds per command, `batch` commands in flight at a time.
double Library(int rounds, int batch) {
  // The controller is given a model but never started. Events are switched on because the event
  // for each result is part of the life being timed.
  auto model = std::make_shared<control::CDllModel>();
  control::CDllController controller;
  controller.AttachModel(model);
  controller.EnableEvents(true);
  const Json::Value parameters = Parameters(), result = Result();
  const auto began = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    // Room for the largest batch main asks for; a batch above 64 would write past the end.
    int ids[64];
    for (int i = 0; i < batch; ++i)
      ids[i] = controller.CreateCommandRecord("ConnectDevice", -1, parameters);
    // Results come only after the whole batch is recorded, so that `batch` records exist side by
    // side.
    for (int i = 0; i < batch; ++i) controller.SetCommandResult(ids[i], result);
    // Drains the events once per batch, so they do not pile up from round to round.
    controller.GetEvents(-1);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
  // Divides by all commands: 4000 rounds of 16 are 64,000.
  return ns / (static_cast<double>(rounds) * batch);
}

// Follows the same three passes as Library: create the whole batch, finish it, then remove it. Ids
// keep counting up across rounds, while the map is empty again after each one.
double Reference(int rounds, int batch) {
  std::map<int, Json::Value> records;
  const Json::Value parameters = Parameters(), result = Result();
  int next = 1;
  size_t sink = 0;
  const auto began = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    int ids[64];
    for (int i = 0; i < batch; ++i) {
      ids[i] = next++;
      Json::Value record(Json::objectValue);
      record["parameters"] = parameters;
      records[ids[i]] = record;
    }
    for (int i = 0; i < batch; ++i) {
      records[ids[i]]["status"] = "finished";
      records[ids[i]]["result"] = result;
    }
    for (int i = 0; i < batch; ++i) {
      // Each record has three members by now (parameters, status, result), so sink grows by 3 per
      // command. Testing it after the clock has stopped keeps the work in use, and the "-" appears
      // only if no command ran.
      sink += records[ids[i]].size();
      records.erase(ids[i]);
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
  if (sink == 0) std::printf("-");
  return ns / (static_cast<double>(rounds) * batch);
}

}  // namespace

int main(int argc, char**) {
  const bool smoke = argc > 1;
  testing::TempRoot root;
  const int rounds = smoke ? 20 : 4000;
  std::printf("command records: library life of a command vs plain map record\n");
  // The rounds stay the same for each batch size, so the larger batches time more commands: 4,000
  // at batch 1 and 256,000 at batch 64.
  for (const int batch : {1, 16, 64}) {
    const double reference = Reference(rounds, batch);
    const double library = Library(rounds, batch);
    std::printf("  %2d in flight: library %8.0f ns, reference %8.0f ns, ratio %.2f\n", batch,
                library, reference, reference > 0 ? library / reference : 0.0);
  }
  std::printf("(ratio: library time over the reference; the library also renders the event)\n");
  return 0;
}
