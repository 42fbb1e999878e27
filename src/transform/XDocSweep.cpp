// The sweep of the holder ledger (see XDocSweep.h).
//
// Every reference is a row of the ledger (XDocHolders.h), so a process that
// is killed leaves rows, not a count nobody can lower. Each load first
// sweeps the ledger (so does the making of a new table): the rows of ended
// processes and this process's leftovers are finished, references
// released, and an entry no live process holds leaves the table and gives
// its arena back; an unfinished load's or release's arena goes back as
// well (give_back, XDocCache.cpp, moves the chunks so that a kill at any
// step loses none). The usual sweep finds nothing: one pass over the rows,
// each process asked once whether it ended; what is to finish is done in
// linear time (each entry's references counted once, the table's keys
// read once).
//
// An entry ends in two steps, here for the sweep and in releaseCacheEntry
// for a release: its key stops naming it (unpublish, with the key index),
// then its rows are counted again after a fence (end_entries), so that a
// lookup without the lock that found the entry in the index just before
// either sees it gone or is counted, and no process keeps an entry that
// another frees.
#include "transform/XDocSweep.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "transform/XDocCache.h"
#include "transform/XDocStore.h"
#include "KXLCore/vLog.h"

namespace xdoc::store {

namespace {

// The keys the table names entries by (a sweep knows no key): one scan.
std::unordered_map<const void*, std::string> published_keys(xmlHashTable* table) {
    std::unordered_map<const void*, std::string> keys;
    if (table != nullptr) {
        xmlHashScan(
            table,
            [](void* payload, void* data, const xmlChar* name) {
                if (name != nullptr)
                    static_cast<std::unordered_map<const void*, std::string>*>(data)->emplace(
                        payload, reinterpret_cast<const char*>(name));
            },
            &keys);
    }
    return keys;
}

// The ledger's processes, each asked once per sweep whether it ended (one
// record each that did), in a small open-addressed table.
class EndedProcesses {
public:
    bool ended(const xdoc::ProcessId& process) {
        unsigned slot = static_cast<unsigned>(process.pid) % kSlots;
        for (unsigned probe = 0; probe < kSlots; ++probe, slot = (slot + 1) % kSlots) {
            Seen& seen = m_seen[slot];
            if (seen.process.pid == process.pid && seen.process.start == process.start)
                return seen.ended;
            if (seen.process.pid != 0)
                continue;
            if (m_count == kSlots - 1)
                break;  // one slot stays free to end the probes
            ++m_count;
            seen = Seen{process, ask(process)};
            return seen.ended;
        }
        return ask(process);
    }

private:
    static constexpr unsigned kSlots = 256;
    struct Seen {
        xdoc::ProcessId process;
        bool ended;
    };

    static bool ask(const xdoc::ProcessId& process) {
        const bool ended = !xdoc::process_alive(process);
        if (ended)
            KXCP_LOG(0, mainLog) << "process " << process.pid
                                 << " ended while it held or loaded documents of the store; "
                                    "what it held goes back."
                                 << std::endl;
        return ended;
    }

    Seen m_seen[kSlots] = {};
    unsigned m_count = 0;
};

// A row of this process that nothing of it will end: a release or a load
// given up when the heap lock could not be had (a claim or a lookup
// without the lock is never under way while this process sweeps).
bool left_over(const xdoc::HolderRow& row, xdoc::RowState state) {
    return state == xdoc::RowState::freeing || state == xdoc::RowState::none ||
           state == xdoc::RowState::taking ||
           (state == xdoc::RowState::loading && &row != g_loadRow);
}

// The references of an entry counted again after it was unpublished: held
// (holding and abandoned rows) and still being taken (taking rows).
struct LateReferences {
    std::uint64_t held = 0;
    std::uint64_t taking = 0;
};

// Finishes rows nothing running will end, in ledger order: a reference
// goes back, and the last one of an entry takes the entry out of the table
// and gives its memory back (end_entries); an unfinished load or release
// gives its memory back; a claim or a lookup's taking row that its process
// left goes, as it holds nothing. Each entry's references are counted once
// and the table's keys read once, so the work is linear in the rows.
void finish_rows(xmlHashTable* table, const xdoc::HolderLedger& rows,
                 const std::vector<xdoc::HolderRow*>& finished) {
    std::unordered_map<const void*, std::uint64_t> references;
    for (const xdoc::HolderRow* row = rows.begin(); row != rows.end(); ++row) {
        const xdoc::RowState state = xdoc::HolderLedger::state_of(*row);
        if ((state == xdoc::RowState::holding || state == xdoc::RowState::abandoned) &&
            xdoc::HolderLedger::pid_of(*row) != 0)
            references[row->entry] += row->count;
    }
    std::unordered_map<const void*, std::string> keys;
    bool scanned = false;
    std::vector<xdoc::HolderRow*> last;
    for (xdoc::HolderRow* row : finished) {
        const xdoc::RowState state = xdoc::HolderLedger::state_of(*row);
        if (state == xdoc::RowState::none || state == xdoc::RowState::taking) {
            xdoc::HolderLedger::clear(row);
            continue;
        }
        if (state == xdoc::RowState::holding || state == xdoc::RowState::abandoned) {
            std::uint64_t& left = references[row->entry];
            left -= row->count;
            if (left != 0) {
                xdoc::HolderLedger::clear(row);
                continue;
            }
            if (!scanned) {
                keys = published_keys(table);
                scanned = true;
            }
            const auto key = keys.find(row->entry);
            if (key != keys.end())
                unpublish(table, key->second, row->entry);
            last.push_back(row);
            continue;
        }
        void* block = row->arena == nullptr ? const_cast<void*>(row->entry) : nullptr;
        if (!give_back(row, row->arena, block))
            return;  // the next sweep goes on (last's rows are still theirs to finish)
    }
    const std::vector<std::uint64_t> left = end_entries(rows, last);
    for (std::size_t i = 0; i < last.size(); ++i) {
        xdoc::HolderRow* row = last[i];
        void* block = row->arena == nullptr ? const_cast<void*>(row->entry) : nullptr;
        if (left[i] == 0 && !give_back(row, row->arena, block))
            return;  // the next sweep goes on
    }
}

}  // namespace

// Stops the table from naming entry under key (when it still does). The
// caller holds the table and reference-count locks: the key index changes
// with the table, and the entry's last reference goes in the same section.
void unpublish(xmlHashTable* table, const std::string& key, const void* entry) {
    xdoc::KeyIndex index = table_index(table);
    if (table == nullptr) {
        index.invalidate();
        return;
    }
    index.remove(key.c_str(), entry);
    if (!index.complete())
        index.invalidate();  // built anew: what did not fit may fit now
    const xmlChar* name = reinterpret_cast<const xmlChar*>(key.c_str());
    if (xmlHashLookup(table, name) == entry) {
        SharedAllocationGuard shared;
        TableChange change;
        xmlHashRemoveEntry(table, name, nullptr);
    }
}

// Ends the entries whose last references the rows of last were, once their
// keys stopped naming them. A lookup without the lock may have found such an
// entry in the key index before that and be taking a reference: it stores
// its taking row, then (a sequentially consistent fence) reads the index
// again and keeps the reference only when the key still names the entry.
// Here the index was changed first, then comes the same fence, then the
// ledger is read: of two such fences one comes first in their single total
// order, so either the lookup reads the index as changed (and gives its row
// up unused) or this count finds its row. So an entry is freed only when no
// row holds it and none is taking it. One still held goes on with its
// holders (the last of them ends it); one that is only being taken keeps
// its last reference as an abandoned row, which the next sweep gives back
// (were it given up here, a lookup that then gives its row up would leave
// the entry to nobody); one that nobody holds or takes has its row turned
// freeing: the caller gives its memory back. One pass over the ledger for
// all of them; the answer holds each row's references left (0: freeing).
std::vector<std::uint64_t> end_entries(const xdoc::HolderLedger& rows,
                                       const std::vector<xdoc::HolderRow*>& last) {
    std::vector<std::uint64_t> left;
    if (last.empty())
        return left;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    std::unordered_map<const void*, LateReferences> late;
    for (const xdoc::HolderRow* row : last) late.emplace(row->entry, LateReferences{});
    for (const xdoc::HolderRow* row = rows.begin(); row != rows.end(); ++row) {
        const xdoc::RowState state = xdoc::HolderLedger::state_of(*row);
        if (state != xdoc::RowState::holding && state != xdoc::RowState::abandoned &&
            state != xdoc::RowState::taking)
            continue;
        if (xdoc::HolderLedger::pid_of(*row) == 0)
            continue;
        const auto found = late.find(__atomic_load_n(&row->entry, __ATOMIC_RELAXED));
        if (found == late.end())
            continue;
        if (state == xdoc::RowState::taking)
            ++found->second.taking;
        else
            found->second.held += row->count;
    }
    for (xdoc::HolderRow* row : last) {
        const LateReferences& references = late[row->entry];
        if (references.held != row->count) {  // its own count is among them
            left.push_back(references.held - row->count);
            xdoc::HolderLedger::clear(row);
        } else if (references.taking != 0) {
            left.push_back(references.held);
            xdoc::HolderLedger::set_state(row, xdoc::RowState::abandoned);
        } else {
            left.push_back(0);
            xdoc::HolderLedger::set_state(row, xdoc::RowState::freeing);
        }
    }
    return left;
}

// Finishes what ended processes left in the ledger (and what this process
// left when a lock could not be had). The usual sweep finds nothing: one
// pass over the rows, each process asked once. The caller holds the table
// lock (table: the current table, or null) and the reference-count lock.
void sweep_ledger(xmlHashTable* table) {
    const xdoc::ProcessId self = xdoc::this_process();
    const xdoc::HolderLedger rows = ledger();
    EndedProcesses processes;
    std::vector<xdoc::HolderRow*> finished;
    for (xdoc::HolderRow* row = rows.begin(); row != rows.end(); ++row) {
        // Rows in state none or taking, and rows their own process gives up
        // (loading, freeing), change meanwhile without the lock and may be
        // claimed again: a row is judged only when its pid is the same
        // before and after its state and start time were read. A row being
        // claimed (none) or taken (its start time may be an earlier
        // holder's) is judged by its pid alone; that errs only towards
        // keeping it, when its pid went to a new process.
        const pid_t pid = xdoc::HolderLedger::pid_of(*row);
        if (pid == 0)
            continue;
        const xdoc::RowState state = xdoc::HolderLedger::state_of(*row);
        const std::uint64_t start = xdoc::HolderLedger::start_of(*row);
        if (xdoc::HolderLedger::pid_of(*row) != pid)
            continue;
        const bool unsettled = state == xdoc::RowState::none || state == xdoc::RowState::taking;
        const xdoc::ProcessId process{pid, unsettled ? 0 : start};
        const bool own = pid == self.pid && (unsettled || start == self.start);
        if (state == xdoc::RowState::abandoned ||
            (own ? left_over(*row, state) : processes.ended(process)))
            finished.push_back(row);
    }
    if (!finished.empty())
        finish_rows(table, rows, finished);
}

}  // namespace xdoc::store
