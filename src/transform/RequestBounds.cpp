// Request bounds and memory release (see RequestBounds.h).
//
// jemalloc is found at run time (mallctl): the programs link it, the test
// and sanitizer builds do not, and the code is the same for all of them.
#include "transform/RequestBounds.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KXLCore/KXLRoomCache.h"
#include "KXLCore/vLog.h"
#include "KXLMessage/KXLIteratorPtr.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace {

// jemalloc's name for "every arena" (MALLCTL_ARENAS_ALL).
constexpr const char* kPurgeAllArenas = "arena.4096.purge";

typedef int (*mallctl_fn)(const char*, void*, std::size_t*, void*, std::size_t);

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

std::size_t count_start_tags(std::string_view text) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* last = p + text.size();
    while ((p = static_cast<const char*>(
                std::memchr(p, '<', static_cast<std::size_t>(last - p)))) != nullptr) {
        if (++p == last)
            break;
        if (*p != '/' && *p != '!' && *p != '?')
            ++count;
    }
    return count;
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

namespace {

mallctl_fn jemalloc_control() {
    static const auto mallctl = reinterpret_cast<mallctl_fn>(dlsym(RTLD_DEFAULT, "mallctl"));
    return mallctl;
}

std::size_t jemalloc_stat(mallctl_fn mallctl, const char* name) {
    std::size_t value = 0;
    std::size_t length = sizeof value;
    return mallctl(name, &value, &length, nullptr, 0) == 0 ? value : 0;
}

}  // namespace

void release_free_memory() {
    // The large blocks kept for the next large message go too: an idle
    // worker keeps none of them (the director, which relays every message,
    // keeps its own).
    KXL::KXLRoomCache::trim();
    const mallctl_fn mallctl = jemalloc_control();
    if (mallctl != nullptr) {
        if (mallctl(kPurgeAllArenas, nullptr, nullptr, nullptr, 0) != 0)
            KXCP_LOG(3, mainLog) << "jemalloc did not purge its arenas." << std::endl;
        return;
    }
    malloc_trim(0);
}

std::size_t unreturned_bytes() {
    const mallctl_fn mallctl = jemalloc_control();
    if (mallctl == nullptr)
        return mallinfo2().fordblks;
    // The statistics are a snapshot taken when the epoch moves on.
    std::uint64_t epoch = 1;
    if (mallctl("epoch", nullptr, nullptr, &epoch, sizeof epoch) != 0)
        return 0;
    const std::size_t resident = jemalloc_stat(mallctl, "stats.resident");
    const std::size_t allocated = jemalloc_stat(mallctl, "stats.allocated");
    return resident > allocated ? resident - allocated : 0;
}
