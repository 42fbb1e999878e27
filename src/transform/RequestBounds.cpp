// Request bounds and memory release (see RequestBounds.h).
#include "transform/RequestBounds.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KXLCore/KXLRoomCache.h"
#include "KXLCore/vLog.h"
#include "KXLMessage/KXLIteratorPtr.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "utils/HeapPages.h"

namespace {

// One setting of "/limits": kept when absent, replaced when a positive
// number, logged and kept otherwise.
void read_bound(KXL::KXLMessageIterator& limits, const char* name, std::size_t& bound) {
    std::string text;
    if (limits.getValue(text, name) != 0)
        return;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value == 0 || text[0] == '-') {
        KXCP_ERROR() << "limits/" << name << " '" << text
                     << "' is not a positive number; the bound stays " << bound << "." << std::endl;
        return;
    }
    bound = static_cast<std::size_t>(value);
}

}  // namespace

RequestBounds read_request_bounds(KXL::KXLMessage* configuration) {
    RequestBounds bounds;
    KXL::KXLIteratorPtr it(configuration != nullptr ? configuration->newIterator() : nullptr);
    if (!it || it->seekRoot() != 0 || it->seekChild("limits") != 0)
        return bounds;
    read_bound(*it, "request-items", bounds.requestItems);
    read_bound(*it, "request-bytes", bounds.requestBytes);
    read_bound(*it, "data-part-bytes", bounds.dataPartBytes);
    return bounds;
}

std::size_t private_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    unsigned long size = 0, resident = 0, shared = 0;
    const int read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared);
    std::fclose(statm);
    if (read != 3 || shared > resident)
        return 0;
    return static_cast<std::size_t>(resident - shared) * static_cast<std::size_t>(getpagesize());
}

void release_free_memory() {
    // The large blocks kept for the next large message go too: an idle
    // worker keeps none of them (the director, which relays every message,
    // keeps its own).
    KXL::KXLRoomCache::trim();
    give_free_heap_pages();
}
