/*
 * Picks a payload decoder by frame type and runs it. For hands out one of three converters without
 * state of their own, whose parse passes its decoder and that decoder's name to Run, where the
 * result, the log line and the refusal text are settled in one place.
 */
#include "net/json_frame_converters.h"

#include "core/logging.h"

namespace corvane::JSON {

BaseConverter::~BaseConverter() = default;

// The statics are built on the first call and live until the process ends, so a caller may keep
// the reference.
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

Json::Value BaseConverter::Run(Decoder decoder, const char* name, const uint8_t* data,
                               size_t size, const Budget& budget, bool& failed,
                               std::string& refusal) {
  Json::Value value;
  std::string error;
  refusal.clear();
  failed = !decoder(data, size, value, error, budget);
  if (!failed) return value;
  if (OverBudget(error))
    refusal = error;
  else
    CV_LOGGER(0).Error("%s failed: %s", name, error.c_str());
  // A fresh null rather than `value`, so that nothing a failed decoder left there reaches the
  // caller.
  return Json::Value();
}

Json::Value CborConverter::parse(const uint8_t* data, size_t size, const Budget& budget,
                                 bool& failed, std::string& refusal) const {
  return Run(CborDecoder, "CborDecoder", data, size, budget, failed, refusal);
}

Json::Value ZborConverter::parse(const uint8_t* data, size_t size, const Budget& budget,
                                 bool& failed, std::string& refusal) const {
  return Run(ZborDecoder, "ZborDecoder", data, size, budget, failed, refusal);
}

Json::Value JsonConverter::parse(const uint8_t* data, size_t size, const Budget& budget,
                                 bool& failed, std::string& refusal) const {
  return Run(JsonDecoder, "JsonDecoder", data, size, budget, failed, refusal);
}

}  // namespace corvane::JSON
