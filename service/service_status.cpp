/*
 * Turns plain status flags into the JSON that control clients read. ServiceStatusObject sorts the
 * flags into the ssl, server, pipe and usb groups, and PreloginServiceStatus wraps such an object
 * into a complete message.
 */
#include "service/service_status.h"

#include "protocol/vocabulary_daemon.h"
#include "usb/engine/vhci/driver.h"

namespace corvane {

namespace daemon = protocolv3::daemon;

Json::Value ServiceStatusObject(const ServiceStatusFlags& flags) {
  namespace obj = daemon::obj;
  Json::Value out(Json::objectValue);
  out[obj::status::ssl][obj::ssl::crt_exists] = flags.crt_exists;
  out[obj::status::ssl][obj::ssl::crt_valid] = flags.crt_valid;
  out[obj::status::server][obj::server::connected] = flags.server_connected;
  out[obj::status::server][obj::server::logged] = flags.server_logged;
  // Both pipe values are constants; ServiceStatusFlags has no field for them.
  out[obj::status::pipe][obj::pipe::created] = true;
  out[obj::status::pipe][obj::pipe::connected] = true;
  out[obj::status::usb][obj::usb::listen_port] = flags.listen_port;
  out[obj::status::usb][obj::usb::external_ip] = flags.external_ip;
  out[obj::status::usb][obj::usb::driver_usb_ok] = flags.driver_usb_ok;
  out[obj::status::usb][obj::usb::driver_serial_ok] = flags.driver_serial_ok;
  return out;
}

JSON::Object PreloginServiceStatus() {
  // Only the two driver flags are filled in; the others keep their false defaults, which read as
  // no certificate and no server.
  ServiceStatusFlags flags;
  flags.driver_usb_ok = USB::Driver::Started();
  flags.driver_serial_ok = COM::Driver::Started();
  JSON::Object message(daemon::meta::command, daemon::cmd::service_status);
  message[daemon::obj::service::status] = ServiceStatusObject(flags);
  return message;
}

}  // namespace corvane
