// The allocator's free pages (see HeapPages.h).
#include "utils/HeapPages.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>

#include "KXLCore/vLog.h"

namespace {

// jemalloc's name for "every arena" (MALLCTL_ARENAS_ALL).
constexpr const char* kPurgeAllArenas = "arena.4096.purge";

typedef int (*mallctl_fn)(const char*, void*, std::size_t*, void*, std::size_t);

// Looked up once and kept. Null means that no mallctl is loaded, which is how both public
// functions choose the C library's own calls instead.
mallctl_fn jemalloc_control() {
    static const auto mallctl = reinterpret_cast<mallctl_fn>(dlsym(RTLD_DEFAULT, "mallctl"));
    return mallctl;
}

// length goes in as the room in value. A statistic that cannot be read counts as 0.
std::size_t jemalloc_stat(mallctl_fn mallctl, const char* name) {
    std::size_t value = 0;
    std::size_t length = sizeof value;
    return mallctl(name, &value, &length, nullptr, 0) == 0 ? value : 0;
}

}  // namespace

void give_free_heap_pages() {
    const mallctl_fn mallctl = jemalloc_control();
    if (mallctl != nullptr) {
        if (mallctl(kPurgeAllArenas, nullptr, nullptr, nullptr, 0) != 0)
            KXCP_LOG(3, mainLog) << "jemalloc did not purge its arenas." << std::endl;
        // malloc_trim would do nothing for jemalloc's arenas, even after a failed purge.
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
    // The values are unsigned, so with resident 10 and allocated 12 a plain subtraction would wrap
    // to a huge number; the answer is 0.
    return resident > allocated ? resident - allocated : 0;
}
