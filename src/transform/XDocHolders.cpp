// The holder ledger (see XDocHolders.h).
//
// The rows are searched linearly up to the high-water mark: a process claims
// a row once per entry it looks up and gives it up when it lets the entry go,
// which happens once per file version and process, never per request (a
// request that finds its document in the process's own map touches no row).
#include "transform/XDocHolders.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xdoc {

namespace {

// The state letter and start time (fields 3 and 22) of /proc/<pid>/stat;
// false when the file cannot be read or parsed.
bool read_stat(pid_t pid, char* state, std::uint64_t* start) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything but ends at
    // the last ')'; the start time is the 22nd field, the 20th after it.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr || at[1] != ' ' || at[2] == '\0')
        return false;
    *state = at[2];
    at += 2;
    for (int field = 3; field < 22; ++field) {
        at = std::strchr(at, ' ');
        if (at == nullptr)
            return false;
        ++at;
    }
    *start = std::strtoull(at, nullptr, 10);
    return true;
}

// A zombie (Z) or a dead task (X) has ended, though its pid still answers.
bool ended_state(char state) {
    return state == 'Z' || state == 'X';
}

}  // namespace

std::uint64_t process_start_time(pid_t pid) {
    char state = 0;
    std::uint64_t start = 0;
    if (!read_stat(pid, &state, &start) || ended_state(state))
        return 0;
    return start;
}

ProcessId this_process() {
    static ProcessId self{0, 0};  // a forked child reads its own
    const pid_t pid = getpid();
    if (self.pid != pid)
        self = ProcessId{pid, process_start_time(pid)};
    return self;
}

bool process_alive(const ProcessId& process) {
    if (process.pid <= 0)
        return false;
    if (process.start != 0)
        return process_start_time(process.pid) == process.start;
    // Without a start time the pid decides, but a zombie has ended.
    if (kill(process.pid, 0) != 0 && errno != EPERM)
        return false;
    char state = 0;
    std::uint64_t start = 0;
    return !read_stat(process.pid, &state, &start) || !ended_state(state);
}

pid_t HolderLedger::pid_of(const HolderRow& row) {
    return __atomic_load_n(&row.pid, __ATOMIC_ACQUIRE);
}

void HolderLedger::clear(HolderRow* row) {
    __atomic_store_n(&row->pid, 0, __ATOMIC_RELEASE);
}

bool HolderLedger::owned_by(const HolderRow& row, const ProcessId& process) {
    return pid_of(row) == process.pid && row.start == process.start;
}

HolderRow* HolderLedger::holding(const ProcessId& process, const void* entry) const {
    for (HolderRow* row = begin(); row != end(); ++row) {
        if (owned_by(*row, process) && row->state == RowState::holding && row->entry == entry)
            return row;
    }
    return nullptr;
}

HolderRow* HolderLedger::pending(const ProcessId& process, const void* entry,
                                 const Arena* arena) const {
    for (HolderRow* row = begin(); row != end(); ++row) {
        if (!owned_by(*row, process))
            continue;
        if ((row->state == RowState::freeing && row->entry == entry) ||
            (row->state == RowState::loading && arena != nullptr && row->arena == arena))
            return row;
    }
    return nullptr;
}

std::uint64_t HolderLedger::references(const void* entry, const HolderRow* except) const {
    std::uint64_t count = 0;
    for (const HolderRow* row = begin(); row != end(); ++row) {
        if (row != except && pid_of(*row) != 0 && row->state == RowState::holding &&
            row->entry == entry)
            count += row->count;
    }
    return count;
}

HolderRow* HolderLedger::claim(const ProcessId& process, RowState state, const void* entry,
                               Arena* arena, std::uint32_t count) {
    HolderRow* row = begin();
    while (row != end() && pid_of(*row) != 0) ++row;
    if (row == end()) {
        if (*m_used == m_capacity)
            return nullptr;
        __atomic_store_n(m_used, *m_used + 1, __ATOMIC_RELEASE);
    }
    row->state = state;
    row->start = process.start;
    row->entry = entry;
    row->arena = arena;
    row->count = count;
    __atomic_store_n(&row->pid, process.pid, __ATOMIC_RELEASE);
    return row;
}

}  // namespace xdoc
