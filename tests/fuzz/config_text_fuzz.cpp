// Configuration files are hand-edited; reading any text as a configuration and
// every member as text must never throw or crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value document;
  if (!corvane::Core::ParseJson(text, document)) return 0;
  corvane::Core::JsonText(document);
  if (document.isObject())
    for (const auto& name : document.getMemberNames()) {
      corvane::Core::JsonText(document[name]);
      corvane::Core::JsonInt(document[name], 0, INT32_MIN, INT32_MAX);
    }
  return 0;
}
