#pragma once

#include <string>

namespace diskTools {

// 1 regular file, 2 directory, 3 symbolic link, -1 any other kind; 0 with
// *error set when the path is null (EINVAL) or cannot be examined.
int exists(const char* path, int* error = nullptr);
// Canonical absolute path; empty with *error set on failure.
std::string realpath(const char* path, int* error = nullptr);
// Creates the directory and its missing parents (parents with mode 0777, the
// last with `mode`); 0 or an errno. An existing directory is success.
int mkdirs(const std::string& path, unsigned mode);
int mkdirs_for_file(const std::string& path, unsigned mode);
// Trailing '/' are ignored; "" when the path has no '/'.
std::string parent_path(const std::string& path);
std::string filename(const std::string& path);

}  // namespace diskTools
