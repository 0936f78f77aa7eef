/*
 * Converts text between encodings with iconv, over sized, shared byte buffers. convert does the
 * work, and the four named functions only fix its pair of encodings. The output grows while iconv
 * asks for room and is cut at the end to the bytes produced. A resize replaces the array, so
 * another holder of the old one keeps its contents.
 */
#include "usb/engine/core/encodings.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace encodings {
namespace {

// Probes a name by opening a conversion from it to itself, which needs no second encoding to be
// known.
bool canOpen(const char* name) {
  if (!name) return false;
  iconv_t handle = ::iconv_open(name, name);
  if (handle == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(handle);
  return true;
}

}  // namespace

buffer new_buffer(unsigned size) {
  if (size == 0) return buffer(0, nullptr);
  // The trailing () zero-fills the array, so bytes gained by growing a buffer read as 0.
  return buffer(size, std::shared_ptr<unsigned char[]>(new unsigned char[size]()));
}

void resize_buffer(buffer& data, unsigned size) {
  if (size == data.first) return;
  buffer resized = new_buffer(size);
  if (size && data.first) std::memcpy(resized.second.get(), data.second.get(), std::min(size, data.first));
  data = std::move(resized);
}

buffer to_buffer(const std::string& text) {
  buffer data = new_buffer(static_cast<unsigned>(text.size()));
  if (data.first) std::memcpy(data.second.get(), text.data(), data.first);
  return data;
}

buffer to_buffer(const std::wstring& text) {
  static_assert(sizeof(wchar_t) == 4, "wide characters are 4-byte units here");
  // The size counts bytes: three characters make a 12-byte buffer.
  buffer data = new_buffer(static_cast<unsigned>(text.size() * sizeof(wchar_t)));
  if (data.first) std::memcpy(data.second.get(), text.data(), data.first);
  return data;
}

int convert(const buffer& input, buffer& output, const std::string& from,
            const std::string& to) {
  iconv_t handle = ::iconv_open(to.c_str(), from.c_str());
  if (handle == reinterpret_cast<iconv_t>(-1)) {
    const int error = errno;
    output = new_buffer(0);
    return error;
  }
  // First size and growth step alike. Twenty ASCII characters going to 4-byte units start with 20
  // bytes and grow to 40, 60 and 80. The minimum of 16 leaves room for a reset sequence when the
  // input is empty.
  const unsigned step = std::max(16u, input.first);
  output = new_buffer(step);
  size_t produced = 0;
  char* out = reinterpret_cast<char*>(output.second.get());
  size_t outLeft = output.first;
  ::iconv(handle, nullptr, nullptr, &out, &outLeft);  // reset the shift state
  produced = output.first - outLeft;
  char* in = reinterpret_cast<char*>(input.second.get());
  size_t inLeft = input.first;
  while (inLeft > 0) {
    // iconv advances both pointers and both counts, so the next pass resumes where this one ran
    // out of room.
    if (::iconv(handle, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) {
      produced = output.first - outLeft;
      break;
    }
    produced = output.first - outLeft;
    // Only a full output is worth another pass. An invalid or incomplete sequence ends the loop,
    // and the caller gets what was converted before it, with result 0.
    if (errno != E2BIG) break;
    resize_buffer(output, output.first + step);
    // The resize moved the bytes to a new array, so the write pointer is rebuilt from the offset.
    out = reinterpret_cast<char*>(output.second.get()) + produced;
    outLeft = output.first - produced;
  }
  ::iconv_close(handle);
  resize_buffer(output, static_cast<unsigned>(produced));
  return 0;
}

const char* get_encoding_impl(const char*& cache, const char* first, const char* second) {
  const char* pick = canOpen(first) ? first : canOpen(second) ? second : first;
  std::atomic_ref<const char*> slot(cache);
  const char* expected = nullptr;
  // Succeeds only while the cache is null. A caller that loses the race gets the winner's pointer
  // from the load below. The pointer itself is kept, so the names must outlive the cache.
  slot.compare_exchange_strong(expected, pick);
  return slot.load();
}

int ascii_to_wide(const buffer& input, buffer& output) {
  return convert(input, output, "ASCII", "WCHAR_T");
}
int utf8_to_wide(const buffer& input, buffer& output) {
  return convert(input, output, "UTF-8", "WCHAR_T");
}
int wide_to_ascii(const buffer& input, buffer& output) {
  return convert(input, output, "WCHAR_T", "ASCII");
}
int wide_to_utf8(const buffer& input, buffer& output) {
  return convert(input, output, "WCHAR_T", "UTF-8");
}

}  // namespace encodings
