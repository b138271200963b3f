#include "base/FileSystemTool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// The process's private temporary folder, made on first use and removed (with what is left in it)
// when the process that made it exits.
class TempFolder {
 public:
  ~TempFolder() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_path.empty() && m_owner == ::getpid() && IsPrivateFolder(m_path)) RemoveFolder(m_path);
  }

  bool Get(fs::path& folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_path.empty() || m_owner != ::getpid() || !IsPrivateFolder(m_path)) {
      // A folder that vanished or was replaced is left alone; a fresh one takes its place.
      const char* tmpdir = std::getenv("TMPDIR");
      std::string pattern = (IsSet(tmpdir) && tmpdir[0] == '/') ? tmpdir : "/tmp";
      pattern += "/VXL.XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      if (::mkdtemp(buffer.data()) == nullptr) return false;
      m_path = buffer.data();
      m_owner = ::getpid();
    }
    folder = m_path;
    return true;
  }

 private:
  static void RemoveFolder(const fs::path& folder) {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    if (DIR* dir = ::fdopendir(dir_fd)) {
      std::vector<std::string> names;
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      for (const std::string& name : names) ::unlinkat(dir_fd, name.c_str(), 0);
      ::closedir(dir);  // closes dir_fd
    } else {
      ::close(dir_fd);
    }
    ::rmdir(folder.c_str());
  }

  std::mutex m_mutex;
  fs::path m_path;
  pid_t m_owner = 0;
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
  if ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0) return "can be written by other users";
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
  if (fs::exists(fs::symlink_status(folder, ec))) return kFolderFailed;  // a file or a dangling link
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return kFolderFailed;
  }
  if (::mkdir(folder.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return kFolderFailed;
  }
  return fs::is_directory(folder, ec) ? kOk : kFolderFailed;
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

int FileSystemTool::RemoveFile(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return kRemoveFailed;
  return ::unlink(file.c_str()) == 0 ? kOk : kRemoveFailed;
}

}  // namespace base
