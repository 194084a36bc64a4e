// The directory read both bench tools begin with.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

// Appends the names of the regular files of the directory open as DIR to NAMES, in the order it
// gives them; false when it cannot be read. DIR stays open for the opens that follow.
inline bool regular_names(int dir, std::vector<std::string>& names) {
  const int listed = dir >= 0 ? fcntl(dir, F_DUPFD_CLOEXEC, 0) : -1;
  DIR* stream = listed >= 0 ? fdopendir(listed) : nullptr;
  if (stream == nullptr) {
    if (listed >= 0) close(listed);
    return false;
  }
  while (const dirent* entry = readdir(stream))
    if (entry->d_type == DT_REG) names.emplace_back(entry->d_name);
  closedir(stream);
  return true;
}
