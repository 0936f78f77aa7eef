#pragma once

#include <cstdint>

namespace corvane {

// Every delay of the session's server link and identity renewal, in one table
// that tests may shorten.
struct SessionTimings {
  int64_t reconnect_ms = 3000;       // after a failed attempt, a link failure, the watchdog
  int64_t login_watchdog_ms = 30000; // from a link's launch to the check for activation
  int64_t stats_timer_ms = 3000;     // first run of the connection statistics after activation
  int64_t stats_interval_ms = 3000;  // between two later runs of the connection statistics
  int64_t keepdev_ms = 5000;         // the kept-device reconnection after activation
  int64_t keepdev_node_ms = 5000;    // the kept-device reconnection after a node comes online
  int64_t renew_request_ms = 1000;   // from the decision to renew to the request
  int64_t idle_recheck_ms = 1800000; // re-check while the node shows no activity
  int64_t stop_close_ms = 10000;     // a stopped connection's close on the sharing node
  // Keep-device and automatic reconnection.
  int64_t keepdev_retry_ms = 3000;        // after an error answer to "reconnect_dev"
  int64_t auto_defer_ms = 60000;          // a remembered device of a node not reachable directly
  int64_t auto_retry_step_ms = 10000;     // times the failures so far, before the next attempt
  int64_t auto_answer_wait_ms = 60000;    // each wait of an attempt for the server's answer
};

}  // namespace corvane
