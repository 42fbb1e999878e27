// Private, copy-on-write views of the shared documents this process holds,
// so that what libxml2 and libxslt write into a document while they run it
// stays in the writing process (XDocViews.cpp says why and how). Internal
// to the shared document store (XDocCache.cpp).
//
// A view is made once the process holds the entry (after the store's locks
// are left: mapping a large document's pages takes a while) and goes back
// to shared before the process lets the entry go. The views are this
// process's alone: no lock guards them.
#pragma once

class KXCPSharedCacheEntry;

namespace xdoc::store {

// Whether a lookup's entry is seen privately at once (view_privately);
// lookupCacheEntry sets it for the span of a lookup.
extern bool g_viewOnLookup;

// Gives this process a private view of entry's arena (once); a failure
// leaves it shared (one record).
void make_view(const KXCPSharedCacheEntry* entry);
// The view a lookup or a publish gives its entry: make_view while
// g_viewOnLookup is set.
void view_privately(const KXCPSharedCacheEntry* entry);
// Ends this process's private view of entry's arena before it lets the
// entry go; false when it cannot (the entry must then stay held).
bool share_view(const KXCPSharedCacheEntry* entry);
// Forgets every view without mapping it shared again: the store's whole
// range is about to be unmapped.
void forget_views();
// Maps every inherited view shared again: a forked child holds none of its
// parent's documents (a pthread_atfork child handler).
void drop_views_in_child();

}  // namespace xdoc::store
