#pragma once

namespace corvane::cli {

// Every wait of the commands in one place, in milliseconds; tests shorten
// the result waits here.
struct CliWaits {
  int login_status_ms = 5000;   // login needs "login required"
  int command_status_ms = 500;  // most commands need "logged in"
  int status_command_ms = 300;  // status only lets the library look
  int pipe_probe_ms = 100;      // set-proxy-settings needs only the pipe
  int status_poll_ms = 100;     // one status read per poll
  int login_result_ms = 120000;
  int connect_result_ms = 180000;
  int command_result_ms = 60000;
};

CliWaits& Waits();

}  // namespace corvane::cli
