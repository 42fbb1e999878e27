// What one request may make an operator build, and giving memory back.
//
// A request from outside is bounded before its data part is parsed, so
// that a small text cannot make a worker build a tree of gigabytes:
//   - a web request may be at most `requestBytes` long and carry at most
//     `requestItems` items (name/value pairs, and elements inside a name or
//     a value) in each section and in all sections together;
//   - a request's text, and the documents the xslt operator reads from it,
//     may hold at most one node per kBytesPerNode bytes of `dataPartBytes`
//     (dataPartNodes; a web request as many as its items may make, when
//     that is more: webRequestNodes): libxml2 makes each element, attribute, text run,
//     comment, instruction and entity reference a node of some 120 bytes,
//     so 8 MB of "<e/>" would grow a worker by a quarter of a gigabyte,
//     while real documents hold far fewer nodes per byte (XSLTMark's
//     2 MB db10000.xml holds 240,003). The nodes are counted on the text,
//     before any tree is built (count_xml_nodes, KXAXML/XmlNodeCount.h);
//   - the data part of a request to another operator (the xslt operator's
//     input documents) may be at most `dataPartBytes` long.
// They come from the configuration's "limits" section:
//
//   <limits><request-items>10000</request-items>
//           <request-bytes>16777216</request-bytes>
//           <data-part-bytes>16777216</data-part-bytes></limits>
//
// The defaults are far beyond any real form or document of the panel, as a
// web server's own input limits are.
//
// A worker that a request left much bigger gives the freed memory back to
// the system once it is idle (release_free_memory): the allocator would
// otherwise keep it, and one request would leave the worker gigabytes
// larger for good.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace KXL {
class KXLMessage;
}

struct RequestBounds {
    static constexpr std::size_t kDefaultRequestItems = 10000;
    static constexpr std::size_t kDefaultRequestBytes = std::size_t(16) << 20;
    static constexpr std::size_t kDefaultDataPartBytes = std::size_t(16) << 20;
    // Growth of a worker's private memory past the level it settled at
    // that makes it give memory back when idle: a few MiB, so that a large
    // request (one frame buffer of tens of MiB) leaves nothing behind; a
    // purge that finds little to return costs well under a millisecond.
    static constexpr std::size_t kGiveBackBytes = std::size_t(4) << 20;
    // Memory the allocator still cannot return after that (freed blocks
    // scattered among pages in use) that makes the worker ask to be renewed.
    static constexpr std::size_t kLargeGrowthBytes = std::size_t(32) << 20;

    // Bytes of a data part's bound per node a request may hold.
    static constexpr std::size_t kBytesPerNode = 32;
    // The nodes of one item: param, name and its text, value and its text.
    static constexpr std::size_t kNodesPerItem = 5;

    std::size_t requestItems = kDefaultRequestItems;
    std::size_t requestBytes = kDefaultRequestBytes;
    std::size_t dataPartBytes = kDefaultDataPartBytes;

    std::size_t dataPartNodes() const { return dataPartBytes / kBytesPerNode; }
    // The nodes a web request may make: those of a data part, or those
    // of as many items as its bound allows, whichever is more (a bound of
    // items raised on purpose raises it too).
    std::size_t webRequestNodes() const {
        return std::max(dataPartNodes(), requestItems * kNodesPerItem);
    }
};

// The bounds of a configuration document ("/limits"); the defaults for
// what it does not set, and for a value that is not a positive number
// (logged).
RequestBounds read_request_bounds(KXL::KXLMessage* configuration);

// The private resident size of this process in bytes: its resident pages
// less those shared with others (the store's heaps, the program's text);
// 0 when unknown.
std::size_t private_bytes();

// Returns the allocator's free pages to the system: the large blocks kept
// for messages are unmapped, and the C library's heap gives its free pages
// back (give_free_heap_pages, utils/HeapPages.h; unreturned_bytes there
// tells what it could not give back).
void release_free_memory();
