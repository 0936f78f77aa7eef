#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <json/value.h>

namespace corvane::fuzz {

// The messages of one input: each line that parses as JSON, at most `most`.
std::vector<Json::Value> MessageLines(const uint8_t* data, size_t size, size_t most);

}  // namespace corvane::fuzz
