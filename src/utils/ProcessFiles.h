// Which processes hold a file open.
//
// The answer comes from the descriptor tables under /proc: every
// "/proc/<pid>/fd/<n>" that leads to the same file (device and inode) as
// the descriptor given. Processes whose tables this process may not read
// (another user's) are not seen. Used to name, in a refusal, the process
// that keeps a file locked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The processes other than this one that have the file of fd open, in
// ascending order; empty when none is seen or fd is not open.
std::vector<pid_t> processes_holding(int fd, const std::string& procRoot = "/proc");

// "1234" or "1234, 1240": the list for a record; "unknown" when empty.
std::string pid_list_text(const std::vector<pid_t>& pids);
