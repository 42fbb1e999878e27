// Private views of the documents this process holds (see XDocViews.h).
//
// A published document is never changed, yet libxml2 and libxslt write into
// a compiled stylesheet while they run it: an XPath call step caches the
// function it resolved, the first or last node of a union swaps the union's
// two operands by what they cost, xsl:call-template keeps the template it
// found. In the shared heap those writes would meet the other processes
// running the same version: a process that reads a union between another's
// swap of its operands evaluates one of them twice and loses the other
// (a table of contents loses a title). So a process sees the documents it
// holds through a private, copy-on-write view of their arena: what it
// writes there stays its own, everything else reads the shared memory. The
// view covers the data pages of the chunks those writes can reach: every
// chunk of the arena, or only its written chunks when the load kept the
// blocks libxslt writes into apart (kSplitArena, XDocArena.h); the chunks'
// header pages stay shared: they hold what other processes write (the
// heap's tags, the chunk links, the entry with its time stamp) and nothing
// libxml2 or libxslt writes. The view goes
// back to shared before the process lets the document go, so a later load
// into the same memory (by any process) is seen by all; a forked child
// drops the views it inherits.
#include "transform/XDocViews.h"

#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

#include "transform/XDocArena.h"
#include "transform/XDocHeap.h"
#include "KXLCore/vLog.h"

namespace xdoc::store {

namespace {

struct PrivateView {
    const xdoc::Arena* arena;
    std::vector<std::pair<void*, std::size_t>> ranges;
};
std::vector<PrivateView>* g_views = nullptr;  // this process's, made on first use

// The data pages of arena's chunks: what a private view covers.
std::vector<std::pair<void*, std::size_t>> view_ranges(const xdoc::Arena* arena) {
    std::vector<std::pair<void*, std::size_t>> ranges;
    const bool split = (arena->flags & xdoc::kSplitArena) != 0;
    const xdoc::ArenaChunk* head = &arena->chunks;
    for (const xdoc::ArenaChunk* chunk = head->next; chunk != head; chunk = chunk->next) {
        if (split && (chunk->flags & xdoc::kWrittenChunk) == 0)
            continue;
        char* const data = xdoc::data_of(chunk);
        assert(reinterpret_cast<std::uintptr_t>(data) % xdoc::kPage == 0 &&
               chunk->length % xdoc::kPage == 0);
        if (chunk->length != 0)
            ranges.emplace_back(data, chunk->length);
    }
    return ranges;
}

PrivateView* find_view(const xdoc::Arena* arena) {
    if (g_views == nullptr)
        return nullptr;
    for (PrivateView& view : *g_views)
        if (view.arena == arena)
            return &view;
    return nullptr;
}

// Maps a view's pages shared again; false (the view kept) when one cannot
// be: the document must then stay held, or a later load into its memory
// would be written into this process's private pages. The pages that hold
// memory are mapped at once, as a view's are: the freed memory is kept for
// the next loads (XDocHeap.h), which this process then reads or writes
// without a fault for each page.
bool drop_view(PrivateView* view) {
    while (!view->ranges.empty()) {
        const auto& range = view->ranges.back();
        if (!xdoc::remap_pages(range.first, range.second, true)) {
            KXCP_FAILED("mmap");
            return false;
        }
        xdoc::map_written_pages(range.first, range.second);
        view->ranges.pop_back();
    }
    *view = g_views->back();
    g_views->pop_back();
    return true;
}

}  // namespace

// Whether a lookup's entry is seen privately at once (lookupCacheEntry's
// view; false while a lookup leaves it to viewCacheEntry).
bool g_viewOnLookup = true;

// Gives this process a private view of entry's arena (once); a failure
// leaves it shared (one record).
void make_view(const KXCPSharedCacheEntry* entry) {
    const xdoc::Arena* arena = xdoc::LoadArena::arena_of(entry);
    if (arena == nullptr || find_view(arena) != nullptr)
        return;
    if (g_views == nullptr)
        g_views = new std::vector<PrivateView>;
    PrivateView view{arena, view_ranges(arena)};
    for (std::size_t i = 0; i < view.ranges.size(); ++i) {
        if (!xdoc::remap_pages(view.ranges[i].first, view.ranges[i].second, false)) {
            KXCP_FAILED("mmap");
            view.ranges.resize(i);  // those mapped so far go back with the view
            break;
        }
        // A remapped range starts with no page mapped: the document's
        // pages are mapped at once rather than by a fault every few pages.
        xdoc::map_written_pages(view.ranges[i].first, view.ranges[i].second);
    }
    g_views->push_back(std::move(view));
}

// The view a lookup or a publish gives its entry.
void view_privately(const KXCPSharedCacheEntry* entry) {
    if (g_viewOnLookup)
        make_view(entry);
}

// Ends this process's private view of entry's arena before it lets the
// entry go; false when it cannot.
bool share_view(const KXCPSharedCacheEntry* entry) {
    PrivateView* view = find_view(xdoc::LoadArena::arena_of(entry));
    return view == nullptr || drop_view(view);
}

void forget_views() {
    if (g_views != nullptr)
        g_views->clear();
}

// A forked child holds none of its parent's documents: it sees the store
// shared, as a later load into that memory must be seen.
void drop_views_in_child() {
    while (g_views != nullptr && !g_views->empty()) {
        if (!drop_view(&g_views->back()))
            g_views->pop_back();  // (logged) nothing better is left to do
    }
}

}  // namespace xdoc::store
