/*
 * Path helpers over POSIX calls: they tell what a path is, resolve it, split it and create
 * directory chains. Splitting and creating first drop trailing slashes, so "/a/b/" and "/a/b" act
 * alike. Failures come back as errno values, through an optional out pointer or as the return
 * value.
 */
#include "usb/engine/core/disk_tools.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace diskTools {
namespace {

void setError(int* error, int value) {
  if (error) *error = value;
}

// Stops at length 1, so "/" and "///" both give "/" and not an empty string.
std::string withoutTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

int makeOne(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  // Saved at once, because the stat below may overwrite errno.
  const int error = errno;
  struct stat info {};
  // stat follows links, so a link to a directory counts as success, while a regular file at the
  // path still gives EEXIST.
  if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

}  // namespace

int exists(const char* path, int* error) {
  if (!path) {
    setError(error, EINVAL);
    return 0;
  }
  struct stat info {};
  // lstat does not follow links; with stat, kind 3 could not be reported and a dangling link would
  // look absent.
  if (::lstat(path, &info) != 0) {
    setError(error, errno);
    return 0;
  }
  setError(error, 0);
  if (S_ISREG(info.st_mode)) return 1;
  if (S_ISDIR(info.st_mode)) return 2;
  if (S_ISLNK(info.st_mode)) return 3;
  return -1;
}

std::string realpath(const char* path, int* error) {
  if (!path) {
    setError(error, EINVAL);
    return std::string();
  }
  char resolved[PATH_MAX];
  if (!::realpath(path, resolved)) {
    setError(error, errno);
    return std::string();
  }
  setError(error, 0);
  return resolved;
}

int mkdirs(const std::string& path, unsigned mode) {
  if (path.empty()) return EINVAL;
  const std::string target = withoutTrailingSlashes(path);
  // Starting at 1 skips the root slash. "/a/b/c" makes "/a" and "/a/b" here and leaves "/a/b/c" to
  // makeOne, which applies `mode`.
  for (size_t slash = target.find('/', 1); slash != std::string::npos;
       slash = target.find('/', slash + 1)) {
    if (target[slash - 1] == '/') continue;  // "a//b"
    // An existing intermediate of another kind fails at the next level.
    const std::string step = target.substr(0, slash);
    if (::mkdir(step.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return makeOne(target, mode);
}

int mkdirs_for_file(const std::string& path, unsigned mode) {
  return mkdirs(parent_path(path), mode);
}

std::string parent_path(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  // A second trim is needed for doubled separators: "a//b" is cut to "a/" and then to "a".
  return withoutTrailingSlashes(trimmed.substr(0, slash));
}

std::string filename(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();
  return trimmed.substr(slash + 1);
}

}  // namespace diskTools
