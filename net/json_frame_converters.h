#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <json/value.h>

#include "net/json_frame.h"

namespace corvane::JSON {

// A payload converter: decodes one payload and logs why it could not.
class BaseConverter {
 public:
  virtual ~BaseConverter();
  // The value, or null with `failed` set. A payload refused for the budget
  // only (not for bad bytes) is not logged here; `refusal` names the cause,
  // and is empty otherwise.
  virtual Json::Value parse(const uint8_t* data, size_t size, const Budget& budget, bool& failed,
                            std::string& refusal) const = 0;

  // The converter of a payload type (3 CBOR, 4 zlib CBOR, any other JSON
  // text), one per process.
  static const BaseConverter& For(uint8_t type);

 protected:
  static Json::Value Run(Decoder decoder, const char* name, const uint8_t* data, size_t size,
                         const Budget& budget, bool& failed, std::string& refusal);
};

class CborConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t size, const Budget& budget, bool& failed,
                    std::string& refusal) const override;
};

class ZborConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t size, const Budget& budget, bool& failed,
                    std::string& refusal) const override;
};

class JsonConverter : public BaseConverter {
 public:
  Json::Value parse(const uint8_t* data, size_t size, const Budget& budget, bool& failed,
                    std::string& refusal) const override;
};

}  // namespace corvane::JSON
