/*
 * Reduces a usb.ids text to a sorted vendor table in one pass. Views cut each line from the front
 * of the remaining text without copying, and only an accepted name becomes a string. Sorting and
 * removing duplicates wait until all lines are read.
 */
#include "usb/devices/usb_ids_parser.h"

#include <algorithm>
#include <cctype>

namespace corvane::USB {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

int HexValue(char c) {
  // Callers check IsHex first; any other character would give a meaningless value.
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// A section header: a word of capital letters, then a blank ("C 00", "HID 22").
bool IsSectionHeader(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && line[at] >= 'A' && line[at] <= 'Z') ++at;
  return at > 0 && at < line.size() && line[at] == ' ';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<VendorName> ParseUsbIds(std::string_view text) {
  std::vector<VendorName> vendors;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; then everything left is consumed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == '#' || line[0] == '\t') continue;
    const bool vendorLine = line.size() >= 4 && IsHex(line[0]) && IsHex(line[1]) &&
                            IsHex(line[2]) && IsHex(line[3]) &&
                            (line.size() == 4 || IsBlank(line[4]));
    if (!vendorLine) {
      // Tested only after the vendor form, since an id made of letters, such as "ABCD name", also
      // looks like a header and would end the parse early.
      if (IsSectionHeader(line)) break;
      continue;
    }
    unsigned id = 0;
    // For "1a2b" id goes 1, 26, 418, 6699.
    for (int i = 0; i < 4; ++i) id = id * 16 + static_cast<unsigned>(HexValue(line[i]));
    if (id == 0) continue;
    std::string_view name = Trim(line.substr(4));
    if (name.empty()) name = "Unknown device";
    vendors.push_back({static_cast<std::uint16_t>(id),
                       std::string(name.substr(0, kMaxVendorName))});
  }
  // Stability keeps equal ids in file order, so unique, which keeps the first of each run, retains
  // the earliest line.
  std::stable_sort(vendors.begin(), vendors.end(),
                   [](const VendorName& a, const VendorName& b) { return a.id < b.id; });
  vendors.erase(std::unique(vendors.begin(), vendors.end(),
                            [](const VendorName& a, const VendorName& b) { return a.id == b.id; }),
                vendors.end());
  return vendors;
}

}  // namespace corvane::USB
