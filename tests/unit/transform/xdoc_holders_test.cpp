// The store's holder ledger: whether the process a row names still runs
// (a new process on an old pid, a zombie and an ended one do not), and the
// ledger's count of an entry is its holding rows, with a full ledger
// refusing a row instead of overwriting one; processes claiming rows at
// once without a lock never get one row twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "transform/XDocHolders.h"

namespace {

using xdoc::HolderLedger;
using xdoc::HolderRow;
using xdoc::ProcessId;
using xdoc::RowState;

// A child that runs until its pipe closes: its start time is read while it
// runs, so a row names it exactly as its own process would have.
ProcessId running_child(int* release) {
    int fds[2];
    if (pipe(fds) != 0)
        return ProcessId{0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        char byte;
        (void)!read(fds[0], &byte, 1);
        _exit(0);
    }
    close(fds[0]);
    *release = fds[1];
    return ProcessId{pid, xdoc::process_start_time(pid)};
}

TEST(XDocHolders, OnlyTheProcessARowNamesCountsAsRunning) {
    const ProcessId self = xdoc::this_process();
    ASSERT_EQ(self.pid, getpid());
    ASSERT_NE(self.start, 0u) << "/proc/self/stat gives no start time";

    int zombieRelease = -1, endedRelease = -1;
    const ProcessId zombie = running_child(&zombieRelease);
    const ProcessId ended = running_child(&endedRelease);
    ASSERT_GT(zombie.pid, 0);
    ASSERT_GT(ended.pid, 0);
    ASSERT_NE(zombie.start, 0u);
    ASSERT_NE(ended.start, 0u);
    // While they run, their rows name live processes.
    EXPECT_TRUE(xdoc::process_alive(zombie));
    EXPECT_TRUE(xdoc::process_alive(ProcessId{zombie.pid, 0}));

    close(endedRelease);
    waitpid(ended.pid, nullptr, 0);
    close(zombieRelease);
    siginfo_t info{};
    waitid(P_PID, zombie.pid, &info, WEXITED | WNOWAIT);  // ended, not reaped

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
    waitpid(zombie.pid, nullptr, 0);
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
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) Shared{};
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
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
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::set<pid_t> owners;
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        owners.insert(pid);
    }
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
    munmap(memory, sizeof(Shared));
}

}  // namespace
