#pragma once

namespace corvane::control {

// The library's waits and periods. Tests shorten them before a controller
// starts; nothing changes them while one runs.
struct PipeTimings {
  int pipe_period_ms = 200;        // the pipe timer
  int connect_ms = 3000;           // TCP connect to the service
  int handshake_ms = 3000;         // TLS handshake with the service
  int keepalive_s = 10;            // pings on the pipe; three missed fail it
  int local_list_timeout_ms = 5000;  // get_local_list_dev unanswered: "broken"
  int local_list_defer_ms = 1500;  // a second local-list request within a second
  int notify_delay_ms = 10;        // event to client callback
};

PipeTimings& GetPipeTimings();

}  // namespace corvane::control
