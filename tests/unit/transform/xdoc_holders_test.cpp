// The store's holder ledger: whether the process a row names still runs
// (a new process on an old pid, a zombie and an ended one do not), and the
// ledger's count of an entry is its holding rows, with a full ledger
// refusing a row instead of overwriting one; processes claiming rows at
// once without a lock never get one row twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "transform/XDocHolders.h"
#include "support/transform_support.h"

namespace {

using namespace transform_test;  // the guards of forked children

using xdoc::HolderLedger;
using xdoc::HolderRow;
using xdoc::ProcessId;
using xdoc::RowState;

// A child that runs until the write end of its pipe closes: its start time
// is read while it runs, so a row names it exactly as its own process
// would have.
struct RunningChild {
    Pipe release;
    ChildProcess process;
    ProcessId id{0, 0};

    RunningChild() {
        if (!release.ok())
            return;
        process = fork_child([this] {
            release.close_write();
            char byte;
            (void)!read(release.read_end(), &byte, 1);
        });
        release.close_read();
        if (process)
            id = ProcessId{process.pid(), xdoc::process_start_time(process.pid())};
    }
};

TEST(XDocHolders, OnlyTheProcessARowNamesCountsAsRunning) {
    const ProcessId self = xdoc::this_process();
    ASSERT_EQ(self.pid, getpid());
    ASSERT_NE(self.start, 0u) << "/proc/self/stat gives no start time";

    RunningChild zombieChild, endedChild;
    const ProcessId zombie = zombieChild.id, ended = endedChild.id;
    ASSERT_GT(zombie.pid, 0);
    ASSERT_GT(ended.pid, 0);
    ASSERT_NE(zombie.start, 0u);
    ASSERT_NE(ended.start, 0u);
    // While they run, their rows name live processes.
    EXPECT_TRUE(xdoc::process_alive(zombie));
    EXPECT_TRUE(xdoc::process_alive(ProcessId{zombie.pid, 0}));

    endedChild.release.close_write();
    ASSERT_NE(endedChild.process.wait(), -1);
    zombieChild.release.close_write();
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, zombie.pid, &info, WEXITED | WNOWAIT), 0);  // ended, not reaped

    const struct {
        const char* what;
        ProcessId process;
        bool alive;
    } cases[] = {
        {"this process", self, true},
        {"this process, no start time", {self.pid, 0}, true},
        {"another process on this pid", {self.pid, self.start + 1}, false},
        {"a zombie", zombie, false},
        {"a zombie, no start time", {zombie.pid, 0}, false},
        {"an ended process", ended, false},
        {"an ended process, no start time", {ended.pid, 0}, false},
        {"no process", {0, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(xdoc::process_alive(c.process), c.alive) << c.what;
    EXPECT_EQ(xdoc::process_start_time(zombie.pid), 0u);
}

TEST(XDocHolders, AnEntrysCountIsItsHoldingRowsAndAFullLedgerRefuses) {
    std::vector<HolderRow> storage(4, HolderRow{});
    std::uint32_t used = 0;
    HolderLedger ledger(storage.data(), &used, 4);
    const ProcessId a{100, 7}, b{200, 9};
    int entry = 0, other = 0;

    HolderRow* first = ledger.claim(a, RowState::holding, &entry, nullptr, 2);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(ledger.claim(b, RowState::holding, &entry, nullptr, 1), nullptr);
    ASSERT_NE(ledger.claim(b, RowState::freeing, &other, nullptr, 0), nullptr);
    ASSERT_NE(ledger.claim(a, RowState::loading, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ledger.claim(a, RowState::holding, &other, nullptr, 1), nullptr);  // full
    EXPECT_EQ(ledger.references(&entry), 3u);
    EXPECT_EQ(ledger.references(&entry, first), 1u);
    EXPECT_EQ(ledger.references(&other), 0u);  // freeing: held by nobody
    EXPECT_EQ(ledger.holding(a, &entry), first);
    EXPECT_EQ(ledger.holding(ProcessId{100, 8}, &entry), nullptr);  // another start time
    EXPECT_NE(ledger.pending(b, &other, nullptr), nullptr);

    HolderLedger::clear(first);
    EXPECT_EQ(ledger.references(&entry), 1u);
    EXPECT_EQ(ledger.claim(a, RowState::holding, &other, nullptr, 1), first);  // reused
    EXPECT_EQ(used, 4u);
}

TEST(XDocHolders, ProcessesClaimingAtOnceNeverShareARow) {
    constexpr int kProcesses = 4;
    constexpr int kClaims = 200;  // each, giving every other row up again
    constexpr std::uint32_t kRows = kProcesses * kClaims / 2 + kProcesses;
    struct Shared {
        std::uint32_t used;
        HolderRow rows[kRows];
    };
    SharedObject<Shared> memory;
    ASSERT_TRUE(memory);
    Shared* const shared = memory.get();
    std::vector<ChildProcess> children;
    std::set<pid_t> owners;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(fork_child([&] {
            HolderLedger ledger(shared->rows, &shared->used, kRows);
            const ProcessId self{getpid(), 1};
            bool ok = true;
            for (int c = 0; c < kClaims && ok; ++c) {
                HolderRow* row = ledger.claim(self, RowState::taking, &shared->rows[c], nullptr, 1);
                ok = row != nullptr && HolderLedger::owned_by(*row, self) &&
                     row->entry == &shared->rows[c];
                if (ok && c % 2 == 0)
                    HolderLedger::clear(row);
                else if (ok)
                    HolderLedger::set_state(row, RowState::holding);
            }
            return ok;
        }));
        ASSERT_TRUE(children.back());
        owners.insert(children.back().pid());
    }
    for (ChildProcess& child : children) EXPECT_TRUE(exited_cleanly(child.wait()));
    // Each process holds its odd claims, each in a row of its own.
    HolderLedger ledger(shared->rows, &shared->used, kRows);
    int held = 0;
    for (const HolderRow* row = ledger.begin(); row != ledger.end(); ++row) {
        if (HolderLedger::pid_of(*row) == 0)
            continue;
        EXPECT_EQ(owners.count(row->pid), 1u);
        EXPECT_EQ(HolderLedger::state_of(*row), RowState::holding);
        ++held;
    }
    EXPECT_EQ(held, kProcesses * kClaims / 2);
    EXPECT_LE(shared->used, kRows);
}

}  // namespace
