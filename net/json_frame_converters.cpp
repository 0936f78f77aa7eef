#include "net/json_frame_converters.h"

#include <string>

#include "core/logging.h"
#include "net/json_frame.h"

namespace corvane::JSON {

BaseConverter::~BaseConverter() = default;

const BaseConverter& BaseConverter::For(uint8_t type) {
  static const CborConverter cbor;
  static const ZborConverter zbor;
  static const JsonConverter json;
  switch (type) {
    case Frame::kCbor:
      return cbor;
    case Frame::kZbor:
      return zbor;
    default:
      return json;
  }
}

Json::Value CborConverter::parse(const uint8_t* data, size_t size, bool& failed) const {
  Json::Value value;
  std::string error;
  failed = !CborDecoder(data, size, value, error);
  if (!failed) return value;
  CV_LOGGER(0).Error("CborDecoder failed: %s", error.c_str());
  return Json::Value();
}

Json::Value ZborConverter::parse(const uint8_t* data, size_t size, bool& failed) const {
  Json::Value value;
  std::string error;
  failed = !ZborDecoder(data, size, value, error);
  if (!failed) return value;
  CV_LOGGER(0).Error("ZborDecoder failed: %s", error.c_str());
  return Json::Value();
}

Json::Value JsonConverter::parse(const uint8_t* data, size_t size, bool& failed) const {
  Json::Value value;
  std::string error;
  failed = !JsonDecoder(data, size, value, error);
  if (!failed) return value;
  CV_LOGGER(0).Error("JsonDecoder failed: %s", error.c_str());
  return Json::Value();
}

}  // namespace corvane::JSON
