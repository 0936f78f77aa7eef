/*
 * Carries the parameters of a connection to a device, converts them to and from JSON, and forwards
 * compression names and numbers to the protocol code. The texts are stored as given: neither
 * creation nor conversion checks them or resolves a compression alias.
 */
#include "control/connect_parameters.h"

#include "control/word_maps.h"
#include "core/json_text.h"
#include "protocol/compression.h"

namespace corvane::control {

int CompressionTypeAsInt(const std::string& name) {
  return protocolv3::daemon::CompressionTypeAsInt(name);
}

std::string CompressionTypeAsStr(int kind) { return protocolv3::daemon::CompressionTypeAsStr(kind); }

// Create and ToJson do not apply this, so a caller that needs the real name has to ask for it.
std::string ConvertCompressAliasToReal(const std::string& name) {
  return protocolv3::daemon::ConvertCompressAliasToReal(name);
}

std::string GetDefaultCompressionAsStr() { return protocolv3::daemon::GetDefaultCompressionAsStr(); }

int GetDefaultCompressionAsInt() { return protocolv3::daemon::GetDefaultCompressionAsInt(); }

ConnectParameters::Ptr ConnectParameters::Create() { return std::make_shared<ConnectParameters>(); }

// With six strings in a row the compiler cannot notice an exchange: the server's id comes before
// the client's, and compress before crypt.
ConnectParameters::Ptr ConnectParameters::Create(const std::string& id_device,
                                                 const std::string& id_comp_server,
                                                 const std::string& id_comp_client,
                                                 const std::string& compress,
                                                 const std::string& crypt,
                                                 const std::string& reconnect) {
  auto p = Create();
  p->id_device = id_device;
  p->id_comp_server = id_comp_server;
  p->id_comp_client = id_comp_client;
  p->compress = compress;
  p->crypt = crypt;
  p->reconnect = reconnect;
  return p;
}

// Reads the same six keys that ToJson writes; a key renamed in one must be renamed in the other,
// or its value is lost on the way back.
ConnectParameters::Ptr ConnectParameters::CreateFromJson(const Json::Value& json) {
  const auto text = [&json](const char* key) { return Core::JsonText(MemberOf(json, key)); };
  return Create(text("id_device"), text("id_comp_server"), text("id_comp_client"),
                text("compress"), text("crypt"), text("reconnect"));
}

Json::Value ConnectParameters::ToJson() const {
  Json::Value json(Json::objectValue);
  json["id_device"] = id_device;
  json["id_comp_server"] = id_comp_server;
  json["id_comp_client"] = id_comp_client;
  json["compress"] = compress;
  json["crypt"] = crypt;
  json["reconnect"] = reconnect;
  return json;
}

}  // namespace corvane::control
