// The store's holder ledger: whether the process a row names still runs
// (a new process on an old pid, a zombie and an ended one do not), and the
// ledger's count of an entry is its holding rows, with a full ledger
// refusing a row instead of overwriting one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "transform/XDocHolders.h"

namespace {

using xdoc::HolderLedger;
using xdoc::HolderRow;
using xdoc::ProcessId;
using xdoc::RowState;

TEST(XDocHolders, OnlyTheProcessARowNamesCountsAsRunning) {
    const ProcessId self = xdoc::this_process();
    ASSERT_EQ(self.pid, getpid());
    ASSERT_NE(self.start, 0u) << "/proc/self/stat gives no start time";

    const pid_t zombie = fork();
    if (zombie == 0)
        _exit(0);
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    siginfo_t info{};
    waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);  // ended, not reaped

    const struct {
        const char* what;
        ProcessId process;
        bool alive;
    } cases[] = {
        {"this process", self, true},
        {"this process, no start time", {self.pid, 0}, true},
        {"another process on this pid", {self.pid, self.start + 1}, false},
        {"a zombie", {zombie, self.start}, false},
        {"an ended process", {ended, self.start}, false},
        {"no process", {0, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(xdoc::process_alive(c.process), c.alive) << c.what;
    waitpid(zombie, nullptr, 0);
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

}  // namespace
