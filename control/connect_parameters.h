#pragma once

#include <memory>
#include <string>

#include <json/value.h>

namespace corvane::control {

// The library's compression names: the protocol's own ("no" 0, "zlib" 1,
// "lz4" 2) and the aliases "bestsize" and "bestspeed" of its settings file.
int CompressionTypeAsInt(const std::string& name);
std::string CompressionTypeAsStr(int kind);
std::string ConvertCompressAliasToReal(const std::string& name);
std::string GetDefaultCompressionAsStr();
int GetDefaultCompressionAsInt();

// What a device connection command carries.
struct ConnectParameters {
  using Ptr = std::shared_ptr<ConnectParameters>;

  std::string id_device;
  std::string id_comp_server;  // the computer that shares the device
  std::string id_comp_client;  // the computer that attaches it
  std::string compress;
  std::string crypt;
  std::string reconnect;
  bool keepdev = false;

  static Ptr Create();
  static Ptr Create(const std::string& id_device, const std::string& id_comp_server,
                    const std::string& id_comp_client, const std::string& compress,
                    const std::string& crypt, const std::string& reconnect);
  // Each field is its member read as text, empty when missing.
  static Ptr CreateFromJson(const Json::Value& json);
  Json::Value ToJson() const;
};

}  // namespace corvane::control
