// The layout of the shared store's segment as text (see XDocCache.h):
// tools that read a running store's segment from outside (the soaks in
// scripts/) take the offsets from here instead of copies of the structs, so
// a change of the header cannot leave them reading the wrong memory.
#include <cstddef>
#include <sstream>
#include <string>

#include "transform/XDocCache.h"
#include "transform/XDocStore.h"

using namespace xdoc::store;

std::string store_segment_layout() {
    std::ostringstream out;
    auto line = [&out](const char* name, std::size_t value) {
        out << name << ' ' << value << '\n';
    };
    line("segment", sizeof(SharedCacheHeader));
    line("holders", offsetof(SharedCacheHeader, holders));
    line("claims", offsetof(SharedCacheHeader, claims));
    line("claim", sizeof(LoadClaim));
    line("claim.count", kClaims);
    line("claim.pid", offsetof(LoadClaim, pid));
    line("rows_used", offsetof(SharedCacheHeader, rowsUsed));
    line("rows", offsetof(SharedCacheHeader, rows));
    line("row", sizeof(xdoc::HolderRow));
    line("row.pid", offsetof(xdoc::HolderRow, pid));
    line("row.state", offsetof(xdoc::HolderRow, state));
    line("row.entry", offsetof(xdoc::HolderRow, entry));
    line("row.arena", offsetof(xdoc::HolderRow, arena));
    line("row.count", offsetof(xdoc::HolderRow, count));
    line("table_change", offsetof(SharedCacheHeader, tableChange));
    line("state.loading", static_cast<std::size_t>(xdoc::RowState::loading));
    line("state.holding", static_cast<std::size_t>(xdoc::RowState::holding));
    line("state.freeing", static_cast<std::size_t>(xdoc::RowState::freeing));
    line("lock.heap", kHeapLock);
    line("lock.table", kTableLock);
    line("lock.references", kRefLock);
    return out.str();
}
