// Which processes hold a file open (see ProcessFiles.h).
#include "utils/ProcessFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace {

// Finds the other processes that have a file open by comparing device and inode numbers.
// processes_holding identifies the file from the caller's descriptor, walks the numeric entries of
// procRoot and asks holds about each; holds walks that process's descriptor entries the same way.
// A directory or entry that cannot be read is passed over, because processes and descriptors can
// go away during the walk. DirPtr closes each directory on every way out.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
typedef std::unique_ptr<DIR, DirCloser> DirPtr;

bool all_digits(const char* name) {
    // Without this test an empty name would pass the loop and count as a number.
    if (*name == '\0')
        return false;
    for (; *name != '\0'; ++name)
        if (!std::isdigit(static_cast<unsigned char>(*name)))
            return false;
    return true;
}

// Whether one of the process's descriptors leads to the file.
bool holds(const std::string& fdDirectory, const struct stat& file) {
    DirPtr dir(opendir(fdDirectory.c_str()));
    if (!dir)
        return false;
    while (const struct dirent* entry = readdir(dir.get())) {
        if (!all_digits(entry->d_name))
            continue;
        struct stat st;
        // stat follows the descriptor's link to the open file; lstat would describe the link
        // itself.
        if (stat((fdDirectory + "/" + entry->d_name).c_str(), &st) == 0 &&
            st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            return true;
    }
    return false;
}

}  // namespace

std::vector<pid_t> processes_holding(int fd, const std::string& procRoot) {
    std::vector<pid_t> pids;
    struct stat file;
    if (fstat(fd, &file) != 0)
        return pids;
    DirPtr dir(opendir(procRoot.c_str()));
    if (!dir)
        return pids;
    const pid_t self = getpid();
    while (const struct dirent* entry = readdir(dir.get())) {
        if (!all_digits(entry->d_name))
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid != self && holds(procRoot + "/" + entry->d_name + "/fd", file))
            pids.push_back(pid);
    }
    // readdir promises no order, and the header promises an ascending one.
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string pid_list_text(const std::vector<pid_t>& pids) {
    if (pids.empty())
        return "unknown";
    std::string text;
    for (pid_t pid : pids) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(pid);
    }
    return text;
}
