#ifndef SKYRELAY_BASE_ATOMICFILE_H
#define SKYRELAY_BASE_ATOMICFILE_H

#include <filesystem>
#include <string>

namespace base {

// Replaces the file with text so that a reader (or a crash) never finds half a file: a new file of
// mode 0600 beside it, flushed to disk, renamed over the old one, then the folder flushed too. 0 on
// success, else the errno of the step that failed; the old file is then left as it was. durable
// false flushes nothing (for a file written often that the next start can do without): after a
// power loss the old file, or none, may be found.
int WriteFileAtomically(const std::filesystem::path& path, const std::string& text, bool durable = true);

// Removes the new files that a kill during WriteFileAtomically(path, ...) left beside path (regular
// files of this user named "<name of path>.XXXXXX"); answers how many went.
int RemoveLeftoverTemporaryFiles(const std::filesystem::path& path);

}  // namespace base

#endif  // SKYRELAY_BASE_ATOMICFILE_H
