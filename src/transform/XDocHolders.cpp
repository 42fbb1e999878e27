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

#include <atomic>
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

char process_state(pid_t pid) {
    char state = 0;
    std::uint64_t start = 0;
    return pid > 0 && read_stat(pid, &state, &start) ? state : 0;
}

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
    const char state = process_state(process.pid);
    return state == 0 || !ended_state(state);
}

bool process_runs(pid_t pid) {
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    return process_state(pid) != 'Z';
}

namespace {

bool stopped_state(char state) {
    return state == 'T' || state == 't';
}

}  // namespace

bool process_stopped(pid_t pid) {
    return stopped_state(process_state(pid));
}

bool process_works(pid_t pid) {
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    const char state = process_state(pid);
    return state != 'Z' && !stopped_state(state);
}

pid_t HolderLedger::pid_of(const HolderRow& row) {
    return __atomic_load_n(&row.pid, __ATOMIC_ACQUIRE);
}

// The builtins take integers and pointers only (clang insists), so the
// state, an enumeration, goes through atomic_ref.
RowState HolderLedger::state_of(const HolderRow& row) {
    return std::atomic_ref(const_cast<RowState&>(row.state)).load(std::memory_order_acquire);
}

void HolderLedger::set_state(HolderRow* row, RowState state) {
    std::atomic_ref(row->state).store(state, std::memory_order_release);
}

std::uint64_t HolderLedger::start_of(const HolderRow& row) {
    return __atomic_load_n(&row.start, __ATOMIC_ACQUIRE);
}

// The state goes first and the pid, with release, after it: a claimer that
// takes the pid with acquire finds the state none.
void HolderLedger::clear(HolderRow* row) {
    std::atomic_ref(row->state).store(RowState::none, std::memory_order_relaxed);
    __atomic_store_n(&row->pid, 0, __ATOMIC_RELEASE);
}

bool HolderLedger::owned_by(const HolderRow& row, const ProcessId& process) {
    return pid_of(row) == process.pid && start_of(row) == process.start;
}

HolderRow* HolderLedger::holding(const ProcessId& process, const void* entry) const {
    for (HolderRow* row = begin(); row != end(); ++row) {
        if (owned_by(*row, process) && state_of(*row) == RowState::holding && row->entry == entry)
            return row;
    }
    return nullptr;
}

HolderRow* HolderLedger::pending(const ProcessId& process, const void* entry,
                                 const Arena* arena) const {
    for (HolderRow* row = begin(); row != end(); ++row) {
        if (!owned_by(*row, process))
            continue;
        const RowState state = state_of(*row);
        if ((state == RowState::freeing && row->entry == entry) ||
            (state == RowState::loading && arena != nullptr && row->arena == arena))
            return row;
    }
    return nullptr;
}

// The state is read first (acquire), then the pid: a row given up has its
// state none before its pid goes, so a row read as holding with a pid is
// one at that moment.
std::uint64_t HolderLedger::references(const void* entry, const HolderRow* except) const {
    std::uint64_t count = 0;
    for (const HolderRow* row = begin(); row != end(); ++row) {
        const RowState state = state_of(*row);
        if (row != except && (state == RowState::holding || state == RowState::abandoned) &&
            pid_of(*row) != 0 && row->entry == entry)
            count += row->count;
    }
    return count;
}

std::uint64_t HolderLedger::takers(const void* entry) const {
    std::uint64_t count = 0;
    for (const HolderRow* row = begin(); row != end(); ++row) {
        if (state_of(*row) == RowState::taking && pid_of(*row) != 0 &&
            __atomic_load_n(&row->entry, __ATOMIC_RELAXED) == entry)
            ++count;
    }
    return count;
}

HolderRow* HolderLedger::end() const {
    return m_rows + __atomic_load_n(m_used, __ATOMIC_ACQUIRE);
}

// Claimers with and without the lock race for free rows: a row is taken
// by a compare-and-swap of its pid (acquire: the given-up row's state none
// is seen), the high-water mark is raised by one as well. The fields are
// then written (relaxed: nobody reads them before the state) and the state
// last, with release.
HolderRow* HolderLedger::claim(const ProcessId& process, RowState state, const void* entry,
                               Arena* arena, std::uint32_t count) {
    HolderRow* row = nullptr;
    while (row == nullptr) {
        const std::uint32_t used = __atomic_load_n(m_used, __ATOMIC_ACQUIRE);
        for (HolderRow* at = m_rows; at != m_rows + used && row == nullptr; ++at) {
            pid_t expected = 0;
            if (__atomic_load_n(&at->pid, __ATOMIC_RELAXED) == 0 &&
                __atomic_compare_exchange_n(&at->pid, &expected, process.pid, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                row = at;
        }
        if (row != nullptr)
            break;
        if (used == m_capacity)
            return nullptr;
        std::uint32_t expected = used;  // lost to another claimer: look again
        __atomic_compare_exchange_n(m_used, &expected, used + 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED);
    }
    __atomic_store_n(&row->start, process.start, __ATOMIC_RELAXED);
    __atomic_store_n(&row->entry, entry, __ATOMIC_RELAXED);
    __atomic_store_n(&row->arena, arena, __ATOMIC_RELAXED);
    __atomic_store_n(&row->count, count, __ATOMIC_RELAXED);
    set_state(row, state);
    return row;
}

}  // namespace xdoc
