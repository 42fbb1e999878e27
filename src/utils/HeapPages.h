// The allocator's free pages: given back to the system, and counted.
//
// A process that freed many blocks keeps their pages: glibc keeps them in
// its heap (all but a top it trims on its own), jemalloc in its arenas
// until they decay. Giving them back takes the allocator's own call, and
// the calls differ: malloc_trim does nothing for jemalloc's arenas, which
// only a purge (mallctl) empties. The programs link jemalloc, the test and
// sanitizer builds do not; jemalloc is found at run time (mallctl), so the
// code is the same for all of them.
#pragma once

#include <cstddef>

// Gives the pages the allocator holds free back to the system: jemalloc's
// arenas are purged when the program runs on jemalloc, glibc's heap is
// trimmed otherwise. Only the C library's heap: no cache of the program is
// emptied, so it may run on the request path.
void give_free_heap_pages();

// Resident memory the allocator holds but no block uses: after
// give_free_heap_pages, what it cannot give back.
std::size_t unreturned_bytes();
