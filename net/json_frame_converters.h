#pragma once

#include <cstddef>
#include <cstdint>

#include <json/value.h>

namespace corvane::JSON {

// A payload converter: decodes one payload and logs why it could not.
class BaseConverter {
 public:
  virtual ~BaseConverter();
  // The value, or null with `failed` set.
  virtual Json::Value parse(const uint8_t* data, size_t size, bool& failed) const = 0;

  // The converter of a payload type (3 CBOR, 4 zlib CBOR, any other JSON
  // text), one per process.
  static const BaseConverter& For(uint8_t type);
};

class CborConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t size, bool& failed) const override;
};

class ZborConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t size, bool& failed) const override;
};

class JsonConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t size, bool& failed) const override;
};

}  // namespace corvane::JSON
