// Writes the C++ source of the built-in vendor table from a usb.ids file:
//   corvane_vendor_table <usb.ids or empty> <output.cpp>
// An empty input path gives an empty table.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "usb/devices/usb_ids_parser.h"

namespace {

// Every byte outside plain printable ASCII, and the quote and backslash, as
// an octal escape: names are UTF-8 and must reach the table unchanged.
std::string Literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <usb.ids> <output.cpp>\n", argv[0]);
    return 2;
  }
  std::string text;
  if (argv[1][0] != '\0') {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ostringstream out;
  out << "// Generated from " << (argv[1][0] ? argv[1] : "nothing") << "; do not edit.\n"
      << "#include \"usb/devices/vendor_names.h\"\n\n"
      << "namespace corvane::USB {\n\nconst VendorEntry kVendorTable[] = {\n";
  for (const auto& vendor : corvane::USB::ParseUsbIds(text)) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%04x", vendor.id);
    out << "    {" << id << ", " << Literal(vendor.name) << "},\n";
  }
  out << "    {0, nullptr},\n};\n\n}  // namespace corvane::USB\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  return file ? 0 : 1;
}
