#include "base/FileSystemTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace base {

namespace fs = std::filesystem;

const char* const APP_DATA_FOLDER = "tavex-cloud-print";

namespace {

const unsigned kDataFolderMode = 0700;  // holds the preferences with the tokens
const unsigned kLogFolderMode = 0750;

const char* GetEnv(const char* name) { return std::getenv(name); }

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

// A per-user base folder: the XDG variable when it holds an absolute path, else HOME + fallback.
fs::path UserBase(const char* (*get_env)(const char*), const char* xdg_variable,
                  const char* home_relative) {
  const char* xdg = get_env(xdg_variable);
  if (IsSet(xdg) && xdg[0] == '/') return fs::path(xdg);
  const char* home = get_env("HOME");
  if (!IsSet(home)) return fs::path();
  return fs::path(home) / home_relative;
}

int Ensure(FileSystemTool::Folder folder, unsigned mode, fs::path& out) {
  const fs::path path = FileSystemTool::FolderPath(folder, &GetEnv);
  if (path.empty()) return FileSystemTool::kFolderFailed;
  const int result = FileSystemTool::EnsureFolder(path, mode);
  if (result == FileSystemTool::kOk) out = path;
  return result;
}

// A folder fit for private temporary files: a real directory of ours that nobody else can enter.
bool IsPrivateFolder(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

const char kTempFolderPrefix[] = "VXL.";
const char kTempFilePrefix[] = "Proxy";

// Where the private temporary folders are made: $TMPDIR when it is an absolute path, else /tmp.
std::string TempRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (IsSet(tmpdir) && tmpdir[0] == '/') ? tmpdir : "/tmp";
}

// prefix followed by exactly six letters or digits, as mkdtemp and mkstemp make them.
bool IsTempName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Empties and removes a temporary folder opened as dir_fd (name in the folder of root_fd). Unless
// any_file, only when it holds nothing except our temporary files: anything else leaves it whole.
// true when it is gone. Consumes dir_fd.
bool RemoveTempFolder(int root_fd, const std::string& name, int dir_fd, bool any_file) {
  std::vector<std::string> names;
  bool only_ours = true;
  if (DIR* dir = ::fdopendir(dir_fd)) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      if (!any_file && !IsTempName(entry_name, kTempFilePrefix)) only_ours = false;
      names.push_back(entry_name);
    }
    if (only_ours) {
      for (const std::string& file : names) ::unlinkat(dir_fd, file.c_str(), 0);
    }
    ::closedir(dir);  // closes dir_fd, and with it our lock
  } else {
    ::close(dir_fd);
    return false;
  }
  return only_ours && ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

// The process's private temporary folder, made on first use and removed (with what is left in it)
// when the process that made it exits. The process holds a flock on the folder for its whole life:
// that is how a later start tells a live connector's folder from one that a killed run left.
class TempFolder {
 public:
  ~TempFolder() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || m_owner != ::getpid()) return;
    if (IsPrivateFolder(m_path)) {
      const int root_fd = ::open(m_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (root_fd >= 0) {
        RemoveTempFolder(root_fd, m_path.filename().string(), m_fd, true);
        m_fd = -1;
        ::close(root_fd);
      }
    }
    if (m_fd >= 0) ::close(m_fd);
  }

  bool Get(fs::path& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || m_owner != ::getpid() || !IsPrivateFolder(m_path)) {
      // A folder that vanished or was replaced is left alone; a fresh one takes its place.
      if (m_fd >= 0 && m_owner == ::getpid()) ::close(m_fd);
      m_fd = -1;
      // A start of another connector may sweep a new folder before we hold its lock: then we make
      // another.
      for (int tries = 0; tries < 5 && m_fd < 0; ++tries) MakeAndLock();
      if (m_fd < 0) return false;
    }
    folder = m_path;
    return true;
  }

  bool IsOurs(const fs::path& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd >= 0 && m_owner == ::getpid() && folder == m_path;
  }

 private:
  void MakeAndLock() {
    std::string pattern = TempRoot() + "/" + kTempFolderPrefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held, there;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
        ::lstat(pattern.c_str(), &there) != 0 || held.st_ino != there.st_ino ||
        held.st_dev != there.st_dev) {
      ::close(fd);
      return;
    }
    m_path = pattern;
    m_owner = ::getpid();
    m_fd = fd;
  }

  std::mutex m_mutex;
  fs::path m_path;
  pid_t m_owner = 0;
  int m_fd = -1;  // holds the folder's lock
};

TempFolder g_temp_folder;

}  // namespace

int FileSystemTool::GetExecutableFolder(fs::path& out) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return kNoExecutableFolder;
  out = exe.parent_path();
  return kOk;
}

int FileSystemTool::GetAppLogFolder(fs::path& out) {
  return Ensure(Folder::kLog, kLogFolderMode, out);
}

int FileSystemTool::GetAppLogFolderPerUser(fs::path& out) {
  return Ensure(Folder::kLogPerUser, kLogFolderMode, out);
}

int FileSystemTool::GetAppDataFolder(fs::path& out) {
  return Ensure(Folder::kData, kDataFolderMode, out);
}

int FileSystemTool::GetAppDataFolderPerUser(fs::path& out) {
  return Ensure(Folder::kDataPerUser, kDataFolderMode, out);
}

fs::path FileSystemTool::FolderPath(Folder folder, const char* (*get_env)(const char*)) {
  fs::path base;
  switch (folder) {
    case Folder::kLog:
      base = "/var/log";
      break;
    case Folder::kData:
      base = "/var/lib";
      break;
    case Folder::kLogPerUser:
      base = UserBase(get_env, "XDG_STATE_HOME", ".local/state");
      break;
    case Folder::kDataPerUser:
      base = UserBase(get_env, "XDG_CONFIG_HOME", ".config");
      break;
  }
  if (base.empty()) return base;
  return (base / APP_DATA_FOLDER).lexically_normal();
}

std::string FileSystemTool::FolderDistrust(uid_t folder_owner, mode_t mode, uid_t user) {
  if (folder_owner != user) return "belongs to another user (uid " + std::to_string(folder_owner) + ")";
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by other users";
  return std::string();
}

int FileSystemTool::OpenProgramFile(const std::string& path, std::string& distrust) {
  if (path.empty() || path[0] != '/') {
    distrust = "is not an absolute path";
    return -1;
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    distrust = std::string("cannot be found: ") + std::strerror(errno);
    return -1;
  }
  const std::string real = resolved;
  std::free(resolved);
  auto owned = [](const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); };
  // A folder no one else can change: its entries are the owner's to replace.
  auto folder_distrust = [&owned](int fd, const std::string& name) -> std::string {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return "lies in " + name + ", which cannot be looked at";
    if (!owned(st) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
      return "lies in the folder " + name + ", which other users may change";
    }
    return std::string();
  };
  int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  distrust = folder < 0 ? "lies in /, which cannot be looked at" : folder_distrust(folder, "/");
  std::size_t start = 1;
  std::string walked;
  while (distrust.empty()) {
    const std::size_t slash = real.find('/', start);
    const std::string name = real.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      // O_NONBLOCK: a FIFO put in its place must not block the open.
      const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        distrust = "is not a readable file";
      } else if (!owned(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        distrust = "may be changed by other users";
      } else {
        ::close(folder);
        return fd;
      }
      if (fd >= 0) ::close(fd);
      break;
    }
    walked += "/" + name;
    const int next = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link where the resolved path had a folder: it changed meanwhile.
    distrust = next < 0 ? "lies in " + walked + ", which cannot be opened as a folder" : folder_distrust(next, walked);
    ::close(folder);
    folder = next;
    start = slash + 1;
  }
  if (folder >= 0) ::close(folder);
  return -1;
}

std::string FileSystemTool::FileDistrust(int fd, mode_t designed_mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::string("cannot be looked at: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (st.st_nlink != 1) return "has " + std::to_string(st.st_nlink) + " names (hard links)";
  const mode_t mode = st.st_mode & 07777;
  char octal[8];
  std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(mode));
  if ((mode & ~designed_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string("has mode ") + octal + ": other users may have written it";
  }
  // Ours, and nobody else could have changed it: only its mode is made what it should be.
  if ((mode & ~designed_mode) != 0 && ::fchmod(fd, mode & designed_mode) != 0) {
    return std::string("has mode ") + octal + " and cannot be made private: " + std::strerror(errno);
  }
  return std::string();
}

std::string FileSystemTool::FolderDistrust(const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::string();
  return FolderDistrust(st.st_uid, st.st_mode, ::geteuid());
}

int FileSystemTool::EnsureFolder(const fs::path& folder, unsigned mode) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return kOk;
  const auto failed = [](int error) {
    errno = error;
    return kFolderFailed;
  };
  if (fs::exists(fs::symlink_status(folder, ec))) return failed(ENOTDIR);  // a file or a dangling link
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return failed(errno);
  return fs::is_directory(folder, ec) ? kOk : failed(ENOTDIR);
}

int FileSystemTool::GetTempFilePath(fs::path& out) {
  fs::path folder;
  if (!g_temp_folder.Get(folder)) return kNoTempFile;
  return GetTempFilePathIn(folder, out);
}

int FileSystemTool::GetTempFilePathIn(const fs::path& folder, fs::path& out) {
  if (!IsPrivateFolder(folder)) return kNoTempFile;
  std::string pattern = (folder / "ProxyXXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return kNoTempFile;
  ::close(fd);
  out = pattern;
  return kOk;
}

int FileSystemTool::RemoveLeftTempFolders() {
  const std::string root = TempRoot();
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return 0;
  std::vector<std::string> candidates;
  if (DIR* listing = ::opendir(root.c_str())) {
    while (dirent* entry = ::readdir(listing)) {
      if (IsTempName(entry->d_name, kTempFolderPrefix)) candidates.push_back(entry->d_name);
    }
    ::closedir(listing);
  }
  int removed = 0;
  for (const std::string& name : candidates) {
    if (g_temp_folder.IsOurs(fs::path(root) / name)) continue;
    const int fd = ::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Only our user's private folders, and only those that no live process holds.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (RemoveTempFolder(root_fd, name, fd, false)) ++removed;
  }
  ::close(root_fd);
  return removed;
}

int FileSystemTool::RemoveFile(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return kRemoveFailed;
  return ::unlink(file.c_str()) == 0 ? kOk : kRemoveFailed;
}

}  // namespace base
