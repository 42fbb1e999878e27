// The holder ledger of the shared document store: which process holds which
// entry, and which load or release a process has under way.
//
// A process that is killed lets nothing go. Were an entry's count a number of
// its own, a worker killed while it holds an old version would pin that
// version's arena for good. So an entry's count is the ledger itself: one row
// per process and entry, with that process's references; the entry's count
// is the sum over its rows. Whoever sweeps the ledger (XDocSweep.cpp: at the
// next load, and when the table is made anew) finds the rows of processes
// that ended and finishes their part: their references go back, and a
// version that nobody holds any more gives its arena back.
//
// A row names its process by pid and start time (field 22 of /proc/<pid>/stat),
// so a new process that got a dead one's pid is not taken for it. States:
//
//   none       the row is being claimed: its pid is set, nothing else yet
//   loading    a load under way into arena; not published, nobody else holds it
//   holding    count references of entry (whose arena is arena, null when the
//              entry lies in a block of its own)
//   freeing    entry's last reference is gone and the entry is unpublished:
//              its memory goes back (its process does it next, or a sweeper)
//   taking     a lookup without the lock is taking a reference of entry: it
//              is checking that entry is still published; it then turns the
//              row into holding, or gives it up unused
//   abandoned  a reference of an unpublished entry let go while lookups
//              were taking it (their outcome unknown): a sweep gives it back
//
// Claiming a row. A row is free while its pid is 0. A claimer takes it with
// one compare-and-swap of the pid (so claimers with and without the lock
// never take one row twice), finds its state none (a row is given up by
// storing none and then, with release, pid 0), writes its fields and then
// its state with release: whoever reads the state with acquire and finds
// anything but none may read the fields. A process killed after its
// compare-and-swap leaves a row in state none, which a sweep frees once its
// pid has ended (a row in state none is judged by its pid alone: its start
// time may not be written yet).
//
// Counting. An entry's references are its holding and abandoned rows; a
// taking row is a reference that may or may not come (XDocSweep.cpp,
// end_entries: the release that ends an entry counts both after it
// unpublished it).
//
// A row changes by one store at a time, and a process killed between any two
// steps leaves rows that say exactly what is left to do, and there is no
// second count to get out of step. Rows are changed under the store's
// reference-count lock, but for these, which only their own (live) process
// makes: a claim; a lookup's taking row turned holding, or given up after
// the process's own holding row of the entry counted one more (one row per
// process and entry, whichever road took the reference); a process's own
// loading and freeing rows ended (inside the heap lock, with the arena's
// last chunk: XDocCache.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace xdoc {

struct Arena;

enum class RowState : std::uint32_t {
    none = 0,
    loading = 1,
    holding = 2,
    freeing = 3,
    taking = 4,
    abandoned = 5,
};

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
// The state letter of process pid (field 3 of /proc/<pid>/stat: R, S, D,
// T, t, Z, ...); 0 when it cannot be read.
char process_state(pid_t pid);
// Whether the process a row names still runs: the same pid with the same
// start time (a row written without a start time: the pid runs and is no
// zombie).
bool process_alive(const ProcessId& process);
// Whether process pid runs (a zombie has ended).
bool process_runs(pid_t pid);
// Whether process pid is stopped: by a signal (T) or by a debugger (t).
bool process_stopped(pid_t pid);
// Whether process pid runs and is not stopped.
bool process_works(pid_t pid);

// The rows of the segment: capacity rows and the number in use so far (a
// high-water mark: rows past it were never claimed).
class HolderLedger {
public:
    HolderLedger(HolderRow* rows, std::uint32_t* used, std::uint32_t capacity)
        : m_rows(rows), m_used(used), m_capacity(capacity) {}

    HolderRow* begin() const { return m_rows; }
    HolderRow* end() const;

    // Whether row is process's (the same pid and start time).
    static bool owned_by(const HolderRow& row, const ProcessId& process);
    // The holding row of process for entry; null when none.
    HolderRow* holding(const ProcessId& process, const void* entry) const;
    // The freeing row of process for entry, or its loading row for arena;
    // null when none.
    HolderRow* pending(const ProcessId& process, const void* entry, const Arena* arena) const;
    // References of entry in all holding and abandoned rows but except.
    std::uint64_t references(const void* entry, const HolderRow* except = nullptr) const;
    // Rows taking a reference of entry.
    std::uint64_t takers(const void* entry) const;
    // A free row, claimed for process (compare-and-swap of its pid) and
    // written (its state last); null when every row is taken. Safe without
    // the lock.
    HolderRow* claim(const ProcessId& process, RowState state, const void* entry, Arena* arena,
                     std::uint32_t count);
    // Gives a row up (its state none, then its pid 0).
    static void clear(HolderRow* row);
    static pid_t pid_of(const HolderRow& row);
    static RowState state_of(const HolderRow& row);
    // Stores a row's state with release: the fields written before it are
    // seen with it.
    static void set_state(HolderRow* row, RowState state);
    static std::uint64_t start_of(const HolderRow& row);

private:
    HolderRow* m_rows;
    std::uint32_t* m_used;
    std::uint32_t m_capacity;
};

}  // namespace xdoc
