#pragma once

#include <memory>
#include <string>
#include <utility>

namespace encodings {

// A size and a shared array of that many bytes.
using buffer = std::pair<unsigned, std::shared_ptr<unsigned char[]>>;

buffer new_buffer(unsigned size);
// Keeps the first bytes up to the smaller size; size 0 gives an empty buffer.
void resize_buffer(buffer& data, unsigned size);
buffer to_buffer(const std::string& text);
// Characters as 4-byte units in host order.
buffer to_buffer(const std::wstring& text);

// Converts with iconv: 0, or the errno of iconv_open when the conversion is
// not offered. An invalid sequence ends the output where it stops.
int convert(const buffer& input, buffer& output, const std::string& from,
            const std::string& to);
// The first of two encoding names iconv can open, or `first` when neither;
// the first pick is stored into `cache` once and returned thereafter.
const char* get_encoding_impl(const char*& cache, const char* first, const char* second);

int ascii_to_wide(const buffer& input, buffer& output);
int utf8_to_wide(const buffer& input, buffer& output);
int wide_to_ascii(const buffer& input, buffer& output);
int wide_to_utf8(const buffer& input, buffer& output);

}  // namespace encodings
