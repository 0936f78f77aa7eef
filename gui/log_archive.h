#pragma once

#include <string>
#include <vector>

#include <QString>

// The "Save internal logs" archive: the logs of the control library, the GUI
// and the service, each with its rotated copies, packed under their base
// names into one ZIP file. Nothing here needs the window, so the rules can be
// driven directly.

// Appends `path` (whether it exists or not), then gui.1.log, gui.2.log, ...
// for "gui.log" while each is readable by this process; the first gap ends
// the search.
void collect_log_files(std::vector<std::string>& list, const std::string& path);

// The candidates in archive order: dll.log and gui.log from the log
// directory this process writes to, daemon.log from the system one.
std::vector<std::string> InternalLogFiles();

// The name the user chose with ".zip" added, unless it ends with ".zip" in
// any letter case already.
QString LogArchiveName(const QString& chosen);

// Writes the archive `name` (bytes as the file system takes them), replacing
// a file of that name, with each listed file that exists and may be read.
// Gives libzip's texts of what failed, in order: nothing on success; one text
// when the archive could not be opened; when a file could not be added, that
// text, and a second one only when writing the entries added before it
// failed as well.
std::vector<std::string> WriteLogArchive(const std::string& name,
                                         const std::vector<std::string>& files);
