#include "standin_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace standin {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

static std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string InvokedDir(const char* argv0) {
  std::string name = argv0 != nullptr ? argv0 : "";
  // A path with a slash uses its own folder, so "bin/sw_vers" gives "bin" and "/sw_vers" gives
  // "/".
  if (name.find('/') != std::string::npos) return DirOf(name);
  std::string path = Env("PATH");
  size_t start = 0;
  // The <= lets a trailing colon or an empty PATH produce one empty entry, tried as "."; PATH
  // "/a:" tries "/a", then ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir;
    start = end + 1;
  }
  return ".";
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat counts a dangling symbolic link as present.
  return lstat(path.c_str(), &st) == 0;
}

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Replace(const std::string& path, const std::string& data) {
  // The process id keeps concurrent writers from sharing one temporary name.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f.flush()) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

void AppendLine(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t n = write(fd, l.data(), l.size());
  (void)n;
  close(fd);
}

std::string JoinTabs(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += '\t';
    out += words[i];
  }
  return out;
}

}  // namespace standin
