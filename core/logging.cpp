/*
 * Routes log messages from Logger objects to the writers registered for their channel. Levels and
 * writers live in one process-wide Data: SetLevel and AddWriter change it under the exclusive
 * lock, and VLog reads it under the shared one. A message is formatted once, has its control bytes
 * escaped, and then goes to each writer of the channel as finished text. A channel without writers
 * drops its messages before any formatting is done.
 */
#include "core/logging.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>

#include "core/file_writer.h"
#include "core/rotating_file_writer.h"

namespace corvane::Core::Logging {

// Channels below this bound keep their level in an atomic slot so that a
// logger's construction takes no lock; any other channel lives in the map.
constexpr int kFastChannels = 64;

// `levels` holds every channel that was set, and `fast_levels` repeats those from 0 to 63. A slot
// never set reads 0, the same as GetLevel gives for a channel absent from the map.
struct Data {
  std::shared_mutex lock;
  std::map<int, int> levels;
  std::map<int, std::set<Writer*>> writers;
  std::array<std::atomic<int>, kFastChannels> fast_levels{};
  std::atomic<bool> initialized{false};
};

Writer::~Writer() = default;

Data& GetData() {
  static Data* data = new Data;  // never freed: loggers run until the very end
  return *data;
}

void SetLevel(int level, int channel) {
  Data& data = GetData();
  std::unique_lock<std::shared_mutex> lock(data.lock);
  data.levels[channel] = level;
  if (channel >= 0 && channel < kFastChannels)
    data.fast_levels[static_cast<size_t>(channel)].store(level, std::memory_order_relaxed);
  // The release store pairs with the acquire load in Initialized, so a thread that sees true also
  // sees the level stored before it.
  data.initialized.store(true, std::memory_order_release);
}

int GetLevel(int channel) {
  Data& data = GetData();
  if (channel >= 0 && channel < kFastChannels)
    return data.fast_levels[static_cast<size_t>(channel)].load(std::memory_order_relaxed);
  std::shared_lock<std::shared_mutex> lock(data.lock);
  auto it = data.levels.find(channel);
  return it == data.levels.end() ? 0 : it->second;
}

// The set ignores a writer added twice to one channel. Only the pointer is kept and nothing here
// removes it, so the writer has to outlive all logging on the channel.
void AddWriter(Writer* writer, int channel) {
  if (!writer) return;
  Data& data = GetData();
  std::unique_lock<std::shared_mutex> lock(data.lock);
  data.writers[channel].insert(writer);
  data.initialized.store(true, std::memory_order_release);
}

bool Initialized() { return GetData().initialized.load(std::memory_order_acquire); }

FileWriter* GetStderrWriter() {
  static FileWriter* writer = [] {
    auto* w = new FileWriter;
    w->SetFile(stderr);
    return w;
  }();
  return writer;
}

// An open failure is not reported: the writer is still returned, and it drops lines until it gets
// a file.
FileWriter* CreateFileWriter(const std::filesystem::path& file) {
  auto* writer = new FileWriter;
  writer->SetFilename(file);
  return writer;
}

RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& file, int maximum,
                                             int count) {
  return new RotatingFileWriter(file.parent_path(), file.stem().string().c_str(),
                                file.extension().string().c_str(), maximum, count);
}

RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& directory,
                                             const char* stem, const char* extension,
                                             int maximum, int count) {
  return new RotatingFileWriter(directory, stem, extension, maximum, count);
}

namespace {

// Drops `prefix` from the front of `text` when at least two characters would
// remain after it.
void DropPrefix(std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() >= n + 2 && text.compare(0, n, prefix) == 0) text.erase(0, n);
}

}  // namespace

// "static void corvane::Foo::Bar(int)" loses "static ", then everything up to the first blank,
// then the parameters and "corvane::", which leaves "Foo::Bar".
std::string TagFromSignature(const char* signature) {
  if (!signature || !*signature) return {};
  std::string text(signature);
  const size_t blank = text.find(' ');
  const size_t paren = text.find('(');
  // A blank that first appears after the parenthesis belongs to the parameters, as in
  // "corvane::Foo::Foo(int, int)"; cutting at it would destroy the name of such a constructor.
  const bool no_return_type =
      blank != std::string::npos && paren != std::string::npos && blank > paren;
  if (!no_return_type) {
    DropPrefix(text, "static ");
    DropPrefix(text, "virtual ");
    DropPrefix(text, "const ");
    const size_t first_blank = text.find(' ');
    if (first_blank != std::string::npos) text.erase(0, first_blank + 1);
    // A return type written as "Foo *Bar()" leaves its star on the name.
    if (text.size() > 2) {
      if (text[0] == '*') {
        text.erase(0, 1);
        if (text.size() > 2 && text[0] == '&') text.erase(0, 1);
      } else if (text[0] == '&') {
        text.erase(0, 1);
      }
    }
  }
  const size_t open = text.find('(');
  if (open != std::string::npos) text = text.substr(0, std::min<size_t>(open, 127));
  DropPrefix(text, "class ");
  DropPrefix(text, "struct ");
  DropPrefix(text, "corvane::");
  return text;
}

// The level is copied at construction; a later SetLevel changes only the shared value.
Logger::Logger(const char* signature, int channel)
    : signature_(signature), channel_(channel), level_(GetLevel(channel)) {}

Logger& Logger::Tag(const std::string& text) {
  extra_tags_ += "#" + text + ";";
  // Marks the cached tag as stale, so the next GetTag builds it again with the added text;
  // Tag("usb") adds "#usb;".
  tag_ready_ = false;
  return *this;
}

const std::string& Logger::GetTag() const {
  if (!tag_ready_) {
    tag_ = TagFromSignature(signature_) + extra_tags_;
    tag_ready_ = true;
  }
  return tag_;
}

void Logger::Log(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  VLog(level, GetTag().c_str(), format, arguments);
  va_end(arguments);
}

void Logger::VLog(int level, const char* format, va_list arguments) {
  VLog(level, GetTag().c_str(), format, arguments);
}

std::string EscapeControlBytes(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  // Every message goes through here: the runs between control bytes, most
  // often the whole text, are copied whole rather than byte by byte.
  const char* bytes = text.data();
  const size_t size = text.size();
  std::string out;
  out.reserve(size);
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control bytes. A line feed,
    // 0x0A, comes out as the four characters \x0A.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte != 0x7F) continue;
    out.append(bytes + run, i - run);
    const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escaped, sizeof escaped);
    run = i + 1;
  }
  out.append(bytes + run, size - run);
  return out;
}

namespace {

// Longest message formatted for the writers; a line holds far less anyway.
constexpr size_t kMaxMessage = 65536;

void CallWriter(Writer* writer, int level, const char* tag, const char* format, ...)
    CV_PRINTF_FORMAT(4, 5);
void CallWriter(Writer* writer, int level, const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writer->VLog(level, tag, format, arguments);
  va_end(arguments);
}

std::string Format(const char* format, va_list arguments) CV_PRINTF_FORMAT(1, 0);
std::string Format(const char* format, va_list arguments) {
  if (!format) return {};
  char small[1024];
  va_list copy;
  // vsnprintf uses up a va_list, so each of the two passes works on its own copy.
  va_copy(copy, arguments);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, length);
  // One extra byte for the terminating zero, removed again below: a 1500-byte message allocates
  // 1501, and one above 65536 is cut to 65536.
  std::string text(std::min(static_cast<size_t>(length), kMaxMessage) + 1, '\0');
  va_copy(copy, arguments);
  std::vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  text.pop_back();
  return text;
}

}  // namespace

void Logger::VLog(int level, const char* tag, const char* format, va_list arguments) {
  Data& data = GetData();
  // Held until the last writer returns, so a writer must not call SetLevel or AddWriter from its
  // VLog: they need the same lock exclusively.
  std::shared_lock<std::shared_mutex> lock(data.lock);
  auto it = data.writers.find(channel_);
  if (it == data.writers.end() || it->second.empty()) return;
  // Text from peers reaches lines here: every writer gets it once formatted
  // and with its control bytes escaped, so nobody can forge or hide a line.
  const std::string message = EscapeControlBytes(Format(format, arguments));
  const std::string safe_tag = EscapeControlBytes(tag ? tag : "");
  // Passed through "%s", so percent signs in the message are not read as conversions.
  for (Writer* writer : it->second) CallWriter(writer, level, safe_tag.c_str(), "%s", message.c_str());
}

}  // namespace corvane::Core::Logging
