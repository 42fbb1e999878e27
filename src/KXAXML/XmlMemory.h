// libxml2's memory: large blocks from KXLRoomCache.
//
// A document read from a message of megabytes holds a text node as large as
// the value it carries, and libxml2 copies the value into it. From the
// allocator, a block that large is fresh memory (jemalloc maps blocks over
// a few MiB anew and unmaps them when freed): every page the copy fills
// costs a page fault, and on a virtual machine those faults, not the copy,
// rule the request (a 32 MiB value took a worker 0.2 s where a copy into
// pages in use takes a few ms). libxml2's allocation functions are replaced
// here, while the program's static objects are made and before libxml2 is
// used: blocks from KXLRoomCache::kThreshold on are blocks of the room
// cache, lent so that a forked child inherits their bytes (a document made
// before a fork may be read after it); smaller ones are the C library's, as
// before. xmlFree takes either (KXLRoomCache::release tells them apart).
//
// Hooks installed on top of these (the shared document store's) save and
// call them as they would the C library's.
#pragma once

namespace KXAXMLMemory {

// Whether a block libxml2 allocated may be freed with free(): libxml2
// allocates with the C library's functions, or with these and the block
// is small.
bool freedByMalloc(const void* block) noexcept;

// Whether these functions are libxml2's now (false once other hooks were
// installed over them, or they were never installed).
bool installed() noexcept;

}  // namespace KXAXMLMemory
