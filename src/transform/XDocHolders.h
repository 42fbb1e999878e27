// The holder ledger of the shared document store: which process holds which
// entry, and which load or release a process has under way.
//
// A process that is killed lets nothing go. Were an entry's count a number of
// its own, a worker killed while it holds an old version would pin that
// version's arena for good. So an entry's count is the ledger itself: one row
// per process and entry, with that process's references; the entry's count
// is the sum over its rows. Whoever sweeps the ledger (XDocCache.cpp: at the
// next load, and when the table is made anew) finds the rows of processes
// that ended and finishes their part: their references go back, and a
// version that nobody holds any more gives its arena back.
//
// A row names its process by pid and start time (field 22 of /proc/<pid>/stat),
// so a new process that got a dead one's pid is not taken for it. States:
//
//   loading  a load under way into arena; not published, nobody else holds it
//   holding  count references of entry (whose arena is arena, null when the
//            entry lies in a block of its own)
//   freeing  entry's last reference is gone and the entry is unpublished:
//            its memory goes back (its process does it next, or a sweeper)
//
// A row changes by one store at a time. A row is claimed by writing its
// fields and then its pid (the row is free while the pid is 0), and given up
// by clearing its pid, as the last step of whatever the row stood for: a
// process killed between any two steps leaves rows that say exactly what is
// left to do, and there is no second count to get out of step.
//
// Rows are claimed and changed under the store's reference-count lock; a
// process's own loading and freeing rows it also ends without that lock
// (one store of the pid), as nobody else touches the row of a live process.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace xdoc {

struct Arena;

enum class RowState : std::uint32_t { loading = 1, holding = 2, freeing = 3 };

struct HolderRow {
    pid_t pid;  // 0: a free row
    RowState state;
    std::uint64_t start;  // the process's start time; 0 when it could not be read
    const void* entry;    // holding, freeing: the entry
    Arena* arena;         // the entry's arena, or the load's; null when none
    std::uint32_t count;  // holding: this process's references of entry
    std::uint32_t reserved;
};

// A process as the ledger names it.
struct ProcessId {
    pid_t pid;
    std::uint64_t start;
};

// This process (pid and start time, read once per process).
ProcessId this_process();
// The start time of process pid; 0 when it has ended (or is a zombie) or
// /proc cannot tell.
std::uint64_t process_start_time(pid_t pid);
// Whether the process a row names still runs: the same pid with the same
// start time (a row written without a start time: the pid runs and is no
// zombie).
bool process_alive(const ProcessId& process);

// The rows of the segment: capacity rows and the number in use so far (a
// high-water mark: rows past it were never claimed).
class HolderLedger {
public:
    HolderLedger(HolderRow* rows, std::uint32_t* used, std::uint32_t capacity)
        : m_rows(rows), m_used(used), m_capacity(capacity) {}

    HolderRow* begin() const { return m_rows; }
    HolderRow* end() const { return m_rows + *m_used; }

    // Whether row is process's (the same pid and start time).
    static bool owned_by(const HolderRow& row, const ProcessId& process);
    // The holding row of process for entry; null when none.
    HolderRow* holding(const ProcessId& process, const void* entry) const;
    // The freeing row of process for entry, or its loading row for arena;
    // null when none.
    HolderRow* pending(const ProcessId& process, const void* entry, const Arena* arena) const;
    // References of entry in all holding rows but except.
    std::uint64_t references(const void* entry, const HolderRow* except = nullptr) const;
    // A free row, written for process and claimed (its pid last); null when
    // every row is taken.
    HolderRow* claim(const ProcessId& process, RowState state, const void* entry, Arena* arena,
                     std::uint32_t count);
    // Gives a row up (one store of its pid).
    static void clear(HolderRow* row);
    static pid_t pid_of(const HolderRow& row);

private:
    HolderRow* m_rows;
    std::uint32_t* m_used;
    std::uint32_t m_capacity;
};

}  // namespace xdoc
