// Files that survive a crash: a replacement leaves either the old or the new
// content (the new content is written beside, synced, renamed over the old,
// and the folder synced so that the rename itself is on disk), and a line
// file loses at most its unfinished last line. Shared by the library (the
// model, the feature file) and the host layer (the names, thresholds and
// feature files, videos written aside); nothing here is exported from
// libzve_face.so.
#ifndef ZVE_FACE_STORE_DURABLE_FILE_H
#define ZVE_FACE_STORE_DURABLE_FILE_H

#include <string>

namespace zve {

// The temporary file ReplaceFile writes beside path: path + ".new".
std::string TemporaryBeside(const std::string& path);

// Syncs the finished file `temporary` to disk, renames it over `path` and
// syncs path's folder. On failure returns false with the reason in *why (when
// given), removes `temporary` and leaves `path` as it was.
bool CommitReplacement(const std::string& temporary, const std::string& path, std::string* why = nullptr);

// Writes content to TemporaryBeside(path) and commits it over path. On
// failure returns false with the reason in *why; path is left as it was and
// the temporary file removed.
bool ReplaceFile(const std::string& path, const std::string& content, std::string* why = nullptr);

// Syncs the folder holding path (".", for a bare name), so that a rename or
// removal in it reaches the disk. False when the folder cannot be opened or
// synced.
bool SyncFolderOf(const std::string& path);

// Cuts a last line that has no line feed (what a write interrupted by a
// crash can leave) off the file open for writing at fd, so that the next line
// appended starts a record of its own instead of joining the broken one.
// Complete lines are never touched. Returns the bytes cut off (0 when the
// file is empty or ends with a line feed), or -1 when it cannot be read or
// truncated.
long long DropPartialLastLine(int fd);

}  // namespace zve

#endif  // ZVE_FACE_STORE_DURABLE_FILE_H
