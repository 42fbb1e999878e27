// Guards against quadratic work: a test feeds a large input and bounds its
// time loosely, enough to tell linear work from quadratic. Sanitizer builds
// instrument every memory access and run beside the rest of CI, so their
// wall time says nothing of the algorithm: there only the results are
// checked, and the normal build's run keeps the bound.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTimedGuards = false;
#else
constexpr bool kTimedGuards = true;
#endif

inline void expect_linear_time_since(std::chrono::steady_clock::time_point start) {
    if constexpr (kTimedGuards) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}
