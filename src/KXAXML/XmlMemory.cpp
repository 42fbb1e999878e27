// libxml2's memory: large blocks from the room cache (see XmlMemory.h).
#include "KXAXML/XmlMemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <libxml/globals.h>
#include <libxml/xmlmemory.h>

#include "KXLCore/KXLRoomCache.h"

namespace KXAXMLMemory {

namespace {

using KXL::KXLRoomCache::OnFork;

// libxml2 allocates and frees small blocks by the million while it runs a
// stylesheet: they go straight to the C library, and only what may be a
// room (large, or starting a page) goes through the room cache.
bool small(std::size_t size) {
    return size < KXL::KXLRoomCache::kThreshold;
}

bool never_a_room(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) % KXL::KXLRoomCache::kRoomAlignment != 0;
}

void* xml_malloc(std::size_t size) {
    if (small(size))
        return std::malloc(size > 0 ? size : 1);
    return KXL::KXLRoomCache::acquire(size, nullptr, OnFork::copy);
}

void* xml_realloc(void* block, std::size_t size) {
    if (block != nullptr && small(size) && never_a_room(block))
        return std::realloc(block, size > 0 ? size : 1);
    return KXL::KXLRoomCache::resize(block, size, OnFork::copy);
}

void xml_free(void* block) {
    if (never_a_room(block)) {
        std::free(block);
        return;
    }
    KXL::KXLRoomCache::release(block);
}

char* xml_strdup(const char* text) {
    if (text == nullptr)
        return nullptr;
    const std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(xml_malloc(size));
    if (copy != nullptr)
        std::memcpy(copy, text, size);
    return copy;
}

// Installed while the static objects are made: libxml2 has allocated
// nothing yet, or only with the C library's functions, whose blocks
// xml_free and xml_realloc take as theirs.
const bool g_installed =
    xmlGcMemSetup(xml_free, xml_malloc, xml_malloc, xml_realloc, xml_strdup) == 0;

}  // namespace

bool installed() noexcept {
    return g_installed && xmlFree == xml_free;
}

bool freedByMalloc(const void* block) noexcept {
    if (xmlFree == std::free && xmlMalloc == std::malloc && xmlMallocAtomic == std::malloc &&
        xmlRealloc == std::realloc)
        return true;
    return installed() && xmlMalloc == xml_malloc && xmlRealloc == xml_realloc &&
           !KXL::KXLRoomCache::lent(block);
}

}  // namespace KXAXMLMemory
