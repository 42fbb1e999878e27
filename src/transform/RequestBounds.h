// What one request may make an operator build, and giving memory back.
//
// A request from outside is bounded before its data part is parsed, so
// that a small text cannot make a worker build a tree of gigabytes:
//   - a web request may carry at most `requestItems` items (name/value
//     pairs) in each section and in all sections together;
//   - the data part of a request to another operator (the xslt operator's
//     input documents) may be at most `dataPartBytes` long.
// Both come from the configuration's "limits" section:
//
//   <limits><request-items>10000</request-items>
//           <data-part-bytes>16777216</data-part-bytes></limits>
//
// The defaults are far beyond any real form or document of the panel, as a
// web server's own input limits are.
//
// After a request that was large, the worker gives the freed memory back to
// the system (release_free_memory): the allocator would otherwise keep it,
// and one request would leave the worker gigabytes larger for good.
#pragma once

#include <cstddef>

namespace KXL {
class KXLMessage;
}

struct RequestBounds {
    static constexpr std::size_t kDefaultRequestItems = 10000;
    static constexpr std::size_t kDefaultDataPartBytes = std::size_t(16) << 20;
    // A request whose text is at least this long, or that grew the worker
    // by at least kLargeGrowthBytes, counts as large: the worker gives
    // memory back after it.
    static constexpr std::size_t kLargeRequestBytes = std::size_t(1) << 20;
    static constexpr std::size_t kLargeGrowthBytes = std::size_t(32) << 20;

    std::size_t requestItems = kDefaultRequestItems;
    std::size_t dataPartBytes = kDefaultDataPartBytes;
};

// The bounds of a configuration document ("/limits"); the defaults for
// what it does not set, and for a value that is not a positive number
// (logged).
RequestBounds read_request_bounds(KXL::KXLMessage* configuration);

// The resident size of this process in bytes (0 when unknown).
std::size_t resident_bytes();

// Returns the allocator's free pages to the system: jemalloc's arenas are
// purged when the program runs on jemalloc, glibc's heap is trimmed
// otherwise.
void release_free_memory();
