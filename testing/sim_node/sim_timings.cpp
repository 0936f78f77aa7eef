/*
 * Turns a comma-separated list of key=value pairs into the process' delays. It copies the current
 * session and transport tables, changes the copies through a map from key to field, and installs
 * them only after the whole list has parsed. An error on any item therefore returns before a
 * setter has run.
 */
#include "testing/sim_node/sim_timings.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>

#include "core/config_file.h"
#include "service/session_impl.h"
#include "usb/devices/transport_timings.h"

namespace corvane::testing {

bool ApplySimTimings(const std::string& list, std::string& error) {
  SessionImpl::Seams seams = SessionImpl::GetSeams();
  USB::TransportTimings transport = USB::GetTransportTimings();
  SessionTimings& t = seams.timings;
  // Starts at zero, not at the current delay, so a list without this key sets the sync delay to
  // zero.
  std::int64_t settings_sync_ms = 0;
  // The pointers lead into the local copies above, which must outlive the parsing loop.
  const std::map<std::string, std::int64_t*> keys = {
      {"reconnect_ms", &t.reconnect_ms},
      {"login_watchdog_ms", &t.login_watchdog_ms},
      {"stats_timer_ms", &t.stats_timer_ms},
      {"stats_interval_ms", &t.stats_interval_ms},
      {"keepdev_ms", &t.keepdev_ms},
      {"keepdev_node_ms", &t.keepdev_node_ms},
      {"renew_request_ms", &t.renew_request_ms},
      {"idle_recheck_ms", &t.idle_recheck_ms},
      {"stop_close_ms", &t.stop_close_ms},
      {"keepdev_retry_ms", &t.keepdev_retry_ms},
      {"auto_defer_ms", &t.auto_defer_ms},
      {"auto_retry_step_ms", &t.auto_retry_step_ms},
      {"auto_answer_wait_ms", &t.auto_answer_wait_ms},
      {"reconnect_give_up_ms", &transport.reconnectGiveUpMs},
      {"forced_stage2_ms", &transport.forcedStage2Ms},
      {"reset_removal_wait_ms", &transport.resetRemovalWaitMs},
      {"settings_sync_ms", &settings_sync_ms},
  };
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // Without a '=' the whole item becomes the key, so even a known name alone is reported as an
    // unknown timing.
    const std::string key = item.substr(0, eq);
    const auto found = keys.find(key);
    if (eq == std::string::npos || found == keys.end()) {
      error = "unknown timing '" + key + "'";
      return false;
    }
    const std::string text = item.substr(eq + 1);
    std::int64_t value = 0;
    size_t used = 0;
    try {
      // `used` counts the characters read: "800ms" gives 3 of 5 and is refused below. Text without
      // a number, or one too large, throws and ends up there too. When a key is repeated, its last
      // value stands.
      value = std::stoll(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (text.empty() || used != text.size() || value < 0) {
      error = "bad value of '" + key + "': '" + text + "'";
      return false;
    }
    *found->second = value;
  }
  // `t` and most of the map point into `seams`, so nothing may use them after this move.
  SessionImpl::SetSeams(std::move(seams));
  USB::SetTransportTimings(transport);
  Core::ConfigFile::SetSyncDelay(std::chrono::milliseconds(settings_sync_ms));
  return true;
}

}  // namespace corvane::testing
