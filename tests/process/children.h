#pragma once

// What the test process holds: its children by state, and its open descriptors. Used to
// prove that runs leave neither zombies nor descriptors behind.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::testing {

// Pids of this process's children whose state is `state` ('Z' for zombies), read from
// /proc/PID/stat.
inline std::vector<int> ChildrenInState(char state) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char s = 0;
    int ppid = 0;
    fields >> s >> ppid;
    if (ppid == ::getpid() && s == state) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Number of descriptors open in this process (the listing's own one not counted).
inline int OpenFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == ::dirfd(dir)) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace tarnwick::testing
