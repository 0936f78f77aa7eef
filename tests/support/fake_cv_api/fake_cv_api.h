#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <json/value.h>

// A stand-in for the client control library's C API (control/cv_api.h),
// linked by tests only. Every function answers from a JSON scenario and is
// recorded, in call order, with its arguments.
//
// Scenario: {"answers": {"<call>": ANSWER or [ANSWER, ...]}}, ANSWER being
// {"result": int, "out": text}. A list is answered in order, its last element
// again and again. Without an answer a function gives what the library gives
// when it has nothing: 0, -1 for the three list getters, and 1 for
// CV_SetEventCallback and CV_EnableEvents between init and deinit.
//
// With "cost_ms": N the call takes N ms before it answers, as the library's
// getters wait a little for what they report. An answer may also hold
// "events": [{"after_ms": N, "event": OBJECT} or {"after_ms": N, "raw": TEXT},
// ...]. Each is queued after its delay on a
// thread named "wl:dll", which then calls the registered callback while events
// are enabled; CV_GetEvents hands out the queue as one JSON array (a "raw"
// text on its own, verbatim). An event without "id_cmd" gets the call's
// result. With "before": true in the answer the events are delivered before
// the call returns. Pending deliveries end at CV_DeinitLibrary and SetScenario.
//
// Record entries: {"call": name, "args": [...]}; CV_InitLibrary's also holds
// "logging": whether logging was set up when it ran. Out-pointers are not
// recorded.
//
// Run as a process, the fake reads its scenario from the file named by
// CORVANE_FAKE_CV_SCENARIO and appends each entry as one JSON line to the file
// named by CORVANE_FAKE_CV_RECORD.
namespace corvane::testing::fake_cv_api {

inline constexpr const char* kScenarioVariable = "CORVANE_FAKE_CV_SCENARIO";
inline constexpr const char* kRecordVariable = "CORVANE_FAKE_CV_RECORD";

// Replaces the scenario and forgets the calls so far.
void SetScenario(const Json::Value& scenario);
std::vector<Json::Value> Calls();

// For doubles of the client's other seams: records a call among the API's own
// and gives its scripted answer (null when the scenario has none).
Json::Value Call(const std::string& name, Json::Value arguments);

// The entries of a record file, one per line.
std::vector<Json::Value> ReadRecord(const std::filesystem::path& file);

}  // namespace corvane::testing::fake_cv_api
