#pragma once

// The service status the control clients are shown in "service_status": a
// session's status flags, or, before a client has an account, what the
// service knows without one (the state of its device drivers).

#include <json/value.h>

#include "net/json_object.h"

namespace corvane {

struct ServiceStatusFlags {
  bool crt_exists = false;
  bool crt_valid = false;
  bool server_connected = false;
  bool server_logged = false;
  bool listen_port = false;
  bool external_ip = false;
  bool driver_usb_ok = false;
  bool driver_serial_ok = false;
};

// {"ssl": {...}, "server": {...}, "pipe": {"created": true, "connected":
// true}, "usb": {...}}.
Json::Value ServiceStatusObject(const ServiceStatusFlags& flags);

// The whole "service_status" notification for a client in the pre-login
// stage: no identity, no server, and the drivers as they are now. Without it
// such a client never learns that the host controller is missing.
JSON::Object PreloginServiceStatus();

}  // namespace corvane
