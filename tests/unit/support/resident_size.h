// The process's resident size, for tests of what memory a process keeps.
// AddressSanitizer keeps freed memory in its quarantine: there the resident
// size says nothing of what the allocator gives back, and such tests check
// only their answers.
#pragma once

#include <unistd.h>

#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

// This process's resident bytes (/proc/self/statm).
inline long resident_bytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}
