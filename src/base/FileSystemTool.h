#ifndef SKYRELAY_BASE_FILESYSTEMTOOL_H
#define SKYRELAY_BASE_FILESYSTEMTOOL_H

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace base {

// The connector's own folder name under the system's and the user's data and log folders.
extern const char* const APP_DATA_FOLDER;

// The connector's fixed folders and its temporary files. Every operation returns 0 on success and a
// non-zero code on failure (callers test for non-zero); on failure the out path is left untouched.
class FileSystemTool {
 public:
  enum Result {
    kOk = 0,
    kNoTempFile = 2,          // no private temporary file could be made
    kNoExecutableFolder = 4,  // the running executable's folder is unknown
    kRemoveFailed = 6,        // nothing was removed (also: no such file)
    kFolderFailed = 8,        // the folder could not be made, or something else is in its place
  };

  // The folder that holds the running executable (/proc/self/exe).
  static int GetExecutableFolder(std::filesystem::path& out);

  // Log folder of the daemon: /var/log/tavex-cloud-print (made when missing).
  static int GetAppLogFolder(std::filesystem::path& out);
  // Log folder of test mode: $XDG_STATE_HOME/tavex-cloud-print, by default
  // $HOME/.local/state/tavex-cloud-print (made with missing parents).
  static int GetAppLogFolderPerUser(std::filesystem::path& out);
  // Data folder of the daemon: /var/lib/tavex-cloud-print (made when missing).
  static int GetAppDataFolder(std::filesystem::path& out);
  // Data folder of a user: $XDG_CONFIG_HOME/tavex-cloud-print, by default
  // $HOME/.config/tavex-cloud-print (made with missing parents).
  static int GetAppDataFolderPerUser(std::filesystem::path& out);

  // Makes a new empty file "ProxyXXXXXX" (mode 0600) in the process's private temporary folder
  // "$TMPDIR/VXL.XXXXXX" (default /tmp, mode 0700, made on first use, locked by this process, and
  // removed at exit) and hands
  // back its name. The caller writes the file and removes it with RemoveFile when done.
  static int GetTempFilePath(std::filesystem::path& out);
  // The same inside the given folder, which must be a real directory (not a symbolic link) owned by
  // this process's user with no access for group or others; anything else is refused.
  static int GetTempFilePathIn(const std::filesystem::path& folder, std::filesystem::path& out);

  // Removes the private temporary folders (and the files in them) that earlier runs left in
  // $TMPDIR, as a kill does: only folders "VXL.XXXXXX" of this user with no access for others, that
  // no live process holds (a process holds its own folder's lock for its life) and that hold nothing
  // but our "ProxyXXXXXX" files. Answers how many were removed.
  static int RemoveLeftTempFolders();

  // Removes one file (never a directory); 0 when it was removed.
  static int RemoveFile(const std::filesystem::path& file);

  // Where each folder lives for the given environment (nullptr = unset) and user, without touching
  // the disk. Empty when a per-user folder has neither its XDG variable nor HOME.
  enum class Folder { kLog, kLogPerUser, kData, kDataPerUser };
  static std::filesystem::path FolderPath(Folder folder,
                                          const char* (*get_env)(const char* name));

  // Makes sure folder is a directory (a link to one will do), creating it with mode and its missing
  // parents; a file or a dangling link in its place is refused, never removed. 0 or kFolderFailed,
  // with errno saying why (ENOTDIR: something else is in its place or on its way).
  static int EnsureFolder(const std::filesystem::path& folder, unsigned mode);

  // Why a folder with this owner and mode cannot hold this user's files safely, or "" when it can:
  // another user could put a link or a file of theirs where ours go. It must belong to user and be
  // writable by nobody else, sticky bit or not (in a sticky folder others still make the files that
  // do not exist yet, such as the next log file).
  static std::string FolderDistrust(uid_t folder_owner, mode_t mode, uid_t user);
  // The same for the folder at path (a link to it is followed), for this process's user; "" also
  // when the folder cannot be looked at (the caller's own checks say why).
  static std::string FolderDistrust(const std::filesystem::path& folder);

  // Opens the file at path (a plug-in, a helper program) to run its code in this process or as its
  // user; -1 when it may not, with why in distrust. It must be a regular file at an absolute path,
  // and it and every folder on its real path (links resolved first) must belong to root or this user
  // and be writable by no one else (a folder with the sticky bit aside: only the owners of its
  // entries may replace them). Each step is opened without following links, so what is checked is
  // what the descriptor holds: run the code from it (through /proc/self/fd), never by the path again.
  static int OpenProgramFile(const std::string& path, std::string& distrust);

  // Why the file open at fd is not one of this user's own files, or "" when it is: a regular file
  // of this process's user with one link (no other name elsewhere) that group and others may not
  // write (unless designed_mode allows it); other bits beyond designed_mode are taken away.
  static std::string FileDistrust(int fd, mode_t designed_mode);
};

}  // namespace base

#endif  // SKYRELAY_BASE_FILESYSTEMTOOL_H
