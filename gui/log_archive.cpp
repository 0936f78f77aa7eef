#include "gui/log_archive.h"

#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "core/logging.h"
#include "core/platform.h"
#include "core/settings_paths.h"

namespace {

using corvane::Settings::Paths;

std::string JoinPath(const std::string& directory, const char* file) {
  return (std::filesystem::path(directory) / file).string();
}

// Takes the archive's current error text; the archive keeps its error.
std::string ArchiveError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

}  // namespace

void collect_log_files(std::vector<std::string>& list, const std::string& path) {
  list.push_back(path);
  const std::filesystem::path base(path);
  const std::string stem = (base.parent_path() / base.stem()).string();
  const std::string extension = base.extension().string();
  for (int i = 1;; ++i) {
    std::string rotated = stem + "." + std::to_string(i) + extension;
    if (::access(rotated.c_str(), R_OK) != 0) break;
    list.push_back(std::move(rotated));
  }
}

std::vector<std::string> InternalLogFiles() {
  // The GUI and the library log where this process writes: the system
  // directory when run as root.
  const std::string own = Paths::GetLogs(corvane::Platform::IsLaunchedAsRoot());
  std::vector<std::string> files;
  collect_log_files(files, JoinPath(own, "dll.log"));
  collect_log_files(files, JoinPath(own, "gui.log"));
  collect_log_files(files, JoinPath(Paths::GetLogs(true), "daemon.log"));
  return files;
}

QString LogArchiveName(const QString& chosen) {
  if (chosen.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive)) return chosen;
  return chosen + QStringLiteral(".zip");
}

std::vector<std::string> WriteLogArchive(const std::string& name,
                                         const std::vector<std::string>& files) {
  auto log = CV_LOGGER(0);
  std::vector<std::string> errors;
  int code = 0;
  zip_t* archive = zip_open(name.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    errors.emplace_back(zip_error_strerror(&error));
    zip_error_fini(&error);
    log.Error("Log archive '%s' not created: %s", name.c_str(), errors.back().c_str());
    return errors;
  }
  for (const std::string& path : files) {
    // A missing log, or one this user may not read, is left out silently:
    // libzip would only find out while writing and lose the whole archive.
    if (::access(path.c_str(), R_OK) != 0) continue;
    zip_source_t* source = zip_source_file(archive, path.c_str(), 0, -1);
    const std::string entry = std::filesystem::path(path).filename().string();
    if (source == nullptr || zip_file_add(archive, entry.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source != nullptr) zip_source_free(source);
      errors.push_back(ArchiveError(archive));
      log.Error("Log '%s' not added to '%s': %s", path.c_str(), name.c_str(),
                errors.back().c_str());
      break;
    }
  }
  if (zip_close(archive) != 0) {
    errors.push_back(ArchiveError(archive));
    log.Error("Log archive '%s' not written: %s", name.c_str(), errors.back().c_str());
    // A failed close leaves the archive open.
    zip_discard(archive);
  }
  return errors;
}
