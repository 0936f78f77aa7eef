/*
 * Loads a whole ZIP archive into memory through libzip, so that a test can compare all names and
 * contents at once.
 */
#pragma once

#include <zip.h>

#include <map>
#include <string>

namespace corvane::testing {

// The entries of a ZIP file, name to content; empty when it does not open.
inline std::map<std::string, std::string> ReadZipEntries(const std::string& path) {
  std::map<std::string, std::string> entries;
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw means the name's bytes as stored, with no conversion of their encoding.
    const char* name = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (name == nullptr || file == nullptr) continue;
    std::string content;
    char buffer[4096];
    zip_int64_t got;
    while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) content.append(buffer, got);
    zip_fclose(file);
    entries[name] = content;
  }
  // Closes the archive without writing anything back, which suits one opened for reading.
  zip_discard(archive);
  return entries;
}

}  // namespace corvane::testing
