/*
 * Stands in for the C API declared in control/cv_api.h, so that callers can be tested against
 * scripted answers. A call is recorded with its arguments and then answered from a JSON scenario,
 * or with a fixed fallback where the scenario has nothing for it. An answer may also script
 * events: a delivery thread queues them and calls the registered callback, and CV_GetEvents hands
 * them out. All of this shares one state behind one mutex, which is released before callbacks run
 * and before delivery threads are joined. A new scenario or CV_DeinitLibrary cancels what is still
 * pending.
 */
#include "tests/support/fake_cv_api/fake_cv_api.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "control/cv_api.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/tools.h"

namespace corvane::testing::fake_cv_api {

namespace {

struct State {
  std::mutex mutex;
  Json::Value scenario{Json::objectValue};
  // For each call name, the index of the answer its next call gets.
  std::map<std::string, Json::ArrayIndex> cursors;
  std::vector<Json::Value> calls;
  std::string record_file;
  bool initialized = false;
  CV_EVENT_CALLBACK callback = nullptr;
  bool events_enabled = false;
  // Texts CV_GetEvents hands out; an event object joins the array at the back
  // or starts one, a raw text stands alone.
  std::deque<std::string> queued;
  std::condition_variable cancel_cv;
  uint64_t generation = 0;  // bumped to cancel pending deliveries
  // Threads still to be joined; CancelDeliveries takes them out and joins them.
  std::vector<std::thread> deliveries;

  // Runs once, at the first use of the state. The variables let a test script and record a
  // separate process, and a scenario that does not parse aborts it rather than letting it run on
  // with fallbacks.
  State() {
    if (const char* file = std::getenv(kScenarioVariable)) {
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!Core::ParseJson(text, scenario) || !scenario.isObject()) {
        std::fprintf(stderr, "fake C API: scenario %s does not parse\n", file);
        std::abort();
      }
    }
    if (const char* file = std::getenv(kRecordVariable)) record_file = file;
  }
};

State& GetState() {
  static State* state = new State;  // calls may come from static destructors
  return *state;
}

// Records the entry and picks the next answer; the state's mutex is held.
Json::Value RecordAndAnswer_Locked(State& state, Json::Value entry) {
  const std::string name = entry["call"].asString();
  state.calls.push_back(entry);
  if (!state.record_file.empty()) {
    // The file is opened for appending and closed again for each entry, so a reader in another
    // process finds the entry as soon as the call has been recorded.
    if (FILE* file = std::fopen(state.record_file.c_str(), "a")) {
      std::fprintf(file, "%s\n", Core::JsonCompact(entry).c_str());
      std::fclose(file);
    }
  }
  const Json::Value& answers = state.scenario["answers"][name];
  // A single answer that is not a list serves every call of that name. A missing one is null,
  // which Answer turns into its fallback.
  if (!answers.isArray()) return answers;
  if (answers.empty()) return Json::Value();
  Json::ArrayIndex& cursor = state.cursors[name];
  const Json::Value& answer = answers[cursor];
  // The cursor stops at the last answer, which then repeats: with two answers a and b, three calls
  // get a, b, b.
  if (cursor + 1 < answers.size()) ++cursor;
  return answer;
}

Json::Value Entry(const char* name, Json::Value arguments) {
  Json::Value entry(Json::objectValue);
  entry["call"] = name;
  // Anything but an array is recorded as an empty one, so readers of the record can rely on "args"
  // being a list.
  entry["args"] = arguments.isArray() ? std::move(arguments) : Json::Value(Json::arrayValue);
  return entry;
}

// A null pointer is recorded as JSON null, which keeps it apart from an empty string.
Json::Value Text(const char* text) { return text ? Json::Value(text) : Json::Value(); }

// Appends the arguments from left to right, so the record keeps the order of the call; without
// arguments the list is empty.
template <typename... Arguments>
Json::Value Args(Arguments... arguments) {
  Json::Value list(Json::arrayValue);
  (list.append(arguments), ...);
  return list;
}

// Ends pending deliveries; the state's mutex is not held.
void CancelDeliveries(State& state) {
  // The threads are moved out under the lock but joined after it is released, because each needs
  // the mutex to see the new generation and end. A delivery thread must not get here itself, as it
  // would wait for its own end.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.generation;
    threads.swap(state.deliveries);
    state.queued.clear();
  }
  state.cancel_cv.notify_all();
  for (std::thread& thread : threads) thread.join();
}

// Queues the scripted events after their delays, calling the callback after
// each, on a thread of its own.
std::thread StartDelivery(State& state, const Json::Value& events, int result) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Read before the thread exists, so that a cancellation arriving before its first wait is
    // noticed too.
    generation = state.generation;
  }
  // The events are copied into the thread, which can outlive the call that scripted them. The
  // state is held by reference, which is fine as it is never destroyed.
  return std::thread([&state, events, result, generation] {
    corvane::Core::Tools::SetThreadName("wl:dll");
    const auto start = std::chrono::steady_clock::now();
    for (const Json::Value& item : events) {
      CV_EVENT_CALLBACK callback = nullptr;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        // Delays count from the start of the delivery, not from the event before: 10 and 30 come
        // at 10 ms and 30 ms, not at 10 and 40.
        const auto due = start + std::chrono::milliseconds(item["after_ms"].asInt());
        // True means the generation changed, so the remaining events are dropped; false means the
        // event is due.
        if (state.cancel_cv.wait_until(lock, due, [&] { return state.generation != generation; }))
          return;
        if (item.isMember("raw")) {
          state.queued.push_back(item["raw"].asString());
        } else {
          Json::Value event = item["event"];
          // The event gets the call's result as its command id unless the scenario names one, so a
          // script need not repeat the number.
          if (event.isObject() && !event.isMember("id_cmd")) event["id_cmd"] = result;
          Json::Value list(Json::arrayValue);
          list.append(event);
          state.queued.push_back(corvane::Core::JsonCompact(list));
        }
        // With events switched off the text is still queued and only the callback is left out. The
        // pointer is copied here and called after the lock is released, since a callback may call
        // CV_GetEvents, which takes the same mutex.
        if (state.events_enabled) callback = state.callback;
      }
      if (callback != nullptr) callback();
    }
  });
}

// One API call: recorded, then answered from the scenario or the fallback.
int Answer(const char* name, Json::Value arguments, int fallback, char** out = nullptr) {
  State& state = GetState();
  Json::Value answer;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // The lock covers only the recording. The scripted delay below runs without it, so a slow call
    // does not hold up calls from other threads.
    answer = RecordAndAnswer_Locked(state, Entry(name, std::move(arguments)));
  }
  if (!answer.isObject()) return fallback;
  if (answer["cost_ms"].isInt())
    std::this_thread::sleep_for(std::chrono::milliseconds(answer["cost_ms"].asInt()));
  // The text is allocated with strdup and belongs to the caller. Without a scripted "out" string,
  // *out is left untouched.
  if (out != nullptr && answer["out"].isString()) *out = ::strdup(answer["out"].asCString());
  const int result = answer["result"].isInt() ? answer["result"].asInt() : fallback;
  if (answer["events"].isArray()) {
    std::thread delivery = StartDelivery(state, answer["events"], result);
    // With "before" set, the events are queued and their callbacks have returned before the caller
    // learns the result, which reproduces a completion that overtakes its own call. Otherwise the
    // thread runs on and is kept for CancelDeliveries to join.
    if (answer["before"].asBool()) {
      delivery.join();
    } else {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.deliveries.push_back(std::move(delivery));
    }
  }
  return result;
}

}  // namespace

void SetScenario(const Json::Value& scenario) {
  State& state = GetState();
  // Has to come before the lock, which CancelDeliveries takes itself. Events of the old scenario
  // thus cannot turn up under the new one.
  CancelDeliveries(state);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.scenario = scenario;
  // Answers start again from the first and the list of calls is emptied; the record file, the
  // callback and the initialized flag stay as they are.
  state.cursors.clear();
  state.calls.clear();
}

std::vector<Json::Value> Calls() {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.calls;
}

Json::Value Call(const std::string& name, Json::Value arguments) {
  State& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Hands back the scripted answer itself and does not act on it: "cost_ms", "out" and "events"
  // have no effect here.
  return RecordAndAnswer_Locked(state, Entry(name.c_str(), std::move(arguments)));
}

std::vector<Json::Value> ReadRecord(const std::filesystem::path& file) {
  std::vector<Json::Value> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    Json::Value entry;
    // Lines that do not parse are skipped, and a file that cannot be opened gives an empty list.
    if (Core::ParseJson(line, entry)) entries.push_back(entry);
  }
  return entries;
}

}  // namespace corvane::testing::fake_cv_api

using corvane::testing::fake_cv_api::Answer;
using corvane::testing::fake_cv_api::Args;
using corvane::testing::fake_cv_api::CancelDeliveries;
using corvane::testing::fake_cv_api::Entry;
using corvane::testing::fake_cv_api::GetState;
using corvane::testing::fake_cv_api::RecordAndAnswer_Locked;
using corvane::testing::fake_cv_api::Text;

extern "C" {

void CV_InitLibrary(void) {
  auto& state = GetState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto entry = Entry("CV_InitLibrary", Json::Value());
  // Notes whether logging was already set up when the library was initialized, so a test can check
  // that order.
  entry["logging"] = corvane::Core::Logging::Initialized();
  RecordAndAnswer_Locked(state, entry);
  state.initialized = true;
  // A callback from before does not survive initialization and has to be set again afterwards.
  state.callback = nullptr;
}

void CV_DeinitLibrary(void) {
  auto& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    RecordAndAnswer_Locked(state, Entry("CV_DeinitLibrary", Json::Value()));
    state.initialized = false;
    // Cleared before the deliveries are cancelled, so that one still running finds no callback for
    // its next event.
    state.callback = nullptr;
    state.events_enabled = false;
  }
  CancelDeliveries(state);
}

int CV_SetEventCallback(CV_EVENT_CALLBACK callback) {
  bool initialized;
  {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    initialized = state.initialized;
    // Before CV_InitLibrary the callback is ignored and the fallback is 0. A scripted result
    // changes only what the caller sees, not whether the callback is stored.
    if (initialized) state.callback = callback;
  }
  return Answer("CV_SetEventCallback", Args(callback != nullptr), initialized ? 1 : 0);
}

int CV_EnableEvents(int on) {
  bool initialized;
  {
    auto& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    initialized = state.initialized;
    if (initialized) state.events_enabled = on != 0;
  }
  return Answer("CV_EnableEvents", Args(on), initialized ? 1 : 0);
}

// Does not look at the switch that CV_EnableEvents stores: unless the scenario says otherwise,
// this answers 0 even after events were enabled.
int CV_GetEventsEnabled(void) { return Answer("CV_GetEventsEnabled", Args(), 0); }
int CV_GetEvents(int max, char** out) {
  auto& state = GetState();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.queued.empty()) {
      // Queued deliveries are not recorded: a drain loop would flood the record.
      const std::string text = state.queued.front();
      // One text leaves the queue per call, whatever `max` is, and a null `out` drops it. Callers
      // repeat the call until the queue is empty and the fallback 0 comes back.
      state.queued.pop_front();
      if (out != nullptr) *out = ::strdup(text.c_str());
      return 1;
    }
  }
  return Answer("CV_GetEvents", Args(max), 0, out);
}
int CV_IsCommandRunning(int command_id) {
  return Answer("CV_IsCommandRunning", Args(command_id), 0);
}

// Like the other asynchronous calls here, this starts nothing and answers 0 unless scripted. A
// scripted "result" also becomes the command id of the events that report its completion.
int CV_ConnectDeviceAsync(ID_VAR comp, ID_VAR dev, STR_VAR params_json, int timeout) {
  return Answer("CV_ConnectDeviceAsync", Args(Text(comp), Text(dev), Text(params_json), timeout),
                0);
}
int CV_DisconnectDeviceAsync(ID_VAR comp, ID_VAR dev, int timeout) {
  return Answer("CV_DisconnectDeviceAsync", Args(Text(comp), Text(dev), timeout), 0);
}
int CV_ChangeConnectionParametersAsync(ID_VAR comp, ID_VAR dev, STR_VAR params_json, int timeout) {
  return Answer("CV_ChangeConnectionParametersAsync",
                Args(Text(comp), Text(dev), Text(params_json), timeout), 0);
}
int CV_ForgetConnectionAsync(ID_VAR comp, ID_VAR dev, int timeout) {
  return Answer("CV_ForgetConnectionAsync", Args(Text(comp), Text(dev), timeout), 0);
}
int CV_MakeInviteAsync(ID_VAR comp, ID_VAR dev, ID_VAR email, int timeout) {
  return Answer("CV_MakeInviteAsync", Args(Text(comp), Text(dev), Text(email), timeout), 0);
}
int CV_DelInviteAsync(ID_VAR invite, int timeout) {
  return Answer("CV_DelInviteAsync", Args(Text(invite), timeout), 0);
}
int CV_AcceptInviteAsync(ID_VAR invite, int timeout) {
  return Answer("CV_AcceptInviteAsync", Args(Text(invite), timeout), 0);
}
int CV_SetComportNameAsync(ID_VAR comp, STR_VAR dev, STR_VAR name, int timeout) {
  return Answer("CV_SetComportNameAsync", Args(Text(comp), Text(dev), Text(name), timeout), 0);
}
int CV_SetComputerNameAsync(ID_VAR comp, STR_VAR name, int timeout) {
  return Answer("CV_SetComputerNameAsync", Args(Text(comp), Text(name), timeout), 0);
}
int CV_LogoutComputerAsync(ID_VAR comp, int timeout) {
  return Answer("CV_LogoutComputerAsync", Args(Text(comp), timeout), 0);
}
int CV_SetProxySettingsAsync(STR_VAR settings_json, int timeout) {
  return Answer("CV_SetProxySettingsAsync", Args(Text(settings_json), timeout), 0);
}
int CV_SetDeviceDescriptionAsync(ID_VAR comp, STR_VAR dev, STR_VAR description, int timeout) {
  return Answer("CV_SetDeviceDescriptionAsync",
                Args(Text(comp), Text(dev), Text(description), timeout), 0);
}
int CV_LockDeviceAsync(ID_VAR comp, STR_VAR dev, CV_BOOL lock, int timeout) {
  return Answer("CV_LockDeviceAsync", Args(Text(comp), Text(dev), lock, timeout), 0);
}
int CV_SetDisconnectTimeoutAsync(ID_VAR comp, STR_VAR dev, int disconnect_timeout, int timeout) {
  return Answer("CV_SetDisconnectTimeoutAsync",
                Args(Text(comp), Text(dev), disconnect_timeout, timeout), 0);
}
int CV_ChatOpenToNodeAsync(ID_VAR comp, int timeout) {
  return Answer("CV_ChatOpenToNodeAsync", Args(Text(comp), timeout), 0);
}
int CV_ChatSendMessage(ID_VAR comp, ID_VAR msg_id, STR_VAR text) {
  return Answer("CV_ChatSendMessage", Args(Text(comp), Text(msg_id), Text(text)), 0);
}
int CV_ChatSendAck(ID_VAR comp, ID_VAR msg_id, STR_VAR status) {
  return Answer("CV_ChatSendAck", Args(Text(comp), Text(msg_id), Text(status)), 0);
}
int CV_DisconnectAllAsync(void) { return Answer("CV_DisconnectAllAsync", Args(), 0); }

int CV_LoginComputerAsync(STR_VAR email, STR_VAR password, int timeout) {
  return Answer("CV_LoginComputerAsync", Args(Text(email), Text(password), timeout), 0);
}
int CV_LoginComputerByTokenAsync(STR_VAR token, int timeout) {
  return Answer("CV_LoginComputerByTokenAsync", Args(Text(token), timeout), 0);
}
int CV_ResetAllComputersAsync(STR_VAR email, STR_VAR password, int timeout) {
  return Answer("CV_ResetAllComputersAsync", Args(Text(email), Text(password), timeout), 0);
}
int CV_ResetAllComputersByTokenAsync(STR_VAR token, int timeout) {
  return Answer("CV_ResetAllComputersByTokenAsync", Args(Text(token), timeout), 0);
}
int CV_GetServerVersionAsync(int timeout) {
  return Answer("CV_GetServerVersionAsync", Args(timeout), 0);
}

// The list calls fall back to -1, while the calls for a single item fall back to 0.
int CV_GetComputerList(ID_VAR filter, char** out) {
  return Answer("CV_GetComputerList", Args(Text(filter)), -1, out);
}
int CV_GetInviteList(ID_VAR filter, char** out) {
  return Answer("CV_GetInviteList", Args(Text(filter)), -1, out);
}
int CV_GetInviteInfo(ID_VAR invite, char** out) {
  return Answer("CV_GetInviteInfo", Args(Text(invite)), 0, out);
}
int CV_GetComputerInfo(ID_VAR comp, char** out) {
  return Answer("CV_GetComputerInfo", Args(Text(comp)), 0, out);
}
int CV_GetDeviceList(ID_VAR comp, char** out) {
  return Answer("CV_GetDeviceList", Args(Text(comp)), -1, out);
}
int CV_GetDeviceInfo(ID_VAR comp, ID_VAR dev, char** out) {
  return Answer("CV_GetDeviceInfo", Args(Text(comp), Text(dev)), 0, out);
}
// Only the wait is recorded, as the output pointer would mean nothing in a record.
int CV_GetProxySettings(char** out, int wait_ms) {
  return Answer("CV_GetProxySettings", Args(wait_ms), 0, out);
}
int CV_GetAccountEmail(char** out) { return Answer("CV_GetAccountEmail", Args(), 0, out); }
int CV_GetAccountInfo(char** out) { return Answer("CV_GetAccountInfo", Args(), 0, out); }
CV_BOOL CV_IsReady(void) { return Answer("CV_IsReady", Args(), 0); }
int CV_GetStatus(char** out) { return Answer("CV_GetStatus", Args(), 0, out); }
int CV_GetDefaultConnectParameters(char** out) {
  return Answer("CV_GetDefaultConnectParameters", Args(), 0, out);
}
int CV_SetDefaultConnectParameters(STR_VAR json) {
  return Answer("CV_SetDefaultConnectParameters", Args(Text(json)), 0);
}

int CV_GetLibraryVersion(char** out) { return Answer("CV_GetLibraryVersion", Args(), 0, out); }

}  // extern "C"
