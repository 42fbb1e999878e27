// Process-wide settings of the framework layer.
//
//   debug_level          how much the framework itself traces (0: nothing
//                        beyond errors): its own records (KXL_TRACE,
//                        vLog.h) are written when their level is at most
//                        this one. The daemon sets it from the configured
//                        agent log level, the command-line tool to 0. One
//                        value for every process of the daemon: it lives in
//                        a shared page mapped before the first fork, so a
//                        level set on reload reaches the pooled workers at
//                        once, with no worker renewed for it.
//   Logger::setLogFolder the directory where the framework's own log files
//                        belong (the daemon's log directory).
//   set_original_argv0   the program's argv[0] as it was started, kept
//                        before anything may rewrite the argument vector.
//
// The texts are set during the single-threaded start-up and read later;
// the texts are copied under a lock so that a late reader never sees a
// half-written one. The settings are small enough to live in this header
// alone (inline variables and functions), so every unit that sets or reads
// them needs nothing more to link.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

namespace KXL {

// An int that every process forked after its first use shares (a page
// mapped shared and anonymous); a process-local one when the page cannot
// be mapped.
class SharedLevel {
public:
    SharedLevel() noexcept { cell(); }
    SharedLevel(const SharedLevel&) = delete;
    SharedLevel& operator=(const SharedLevel&) = delete;

    SharedLevel& operator=(int level) noexcept {
        cell().store(level, std::memory_order_relaxed);
        return *this;
    }
    operator int() const noexcept { return cell().load(std::memory_order_relaxed); }

private:
    static_assert(std::atomic<int>::is_always_lock_free);

    static std::atomic<int>& cell() noexcept {
        static std::atomic<int>* shared = [] {
            void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            static std::atomic<int> local{0};
            return page == MAP_FAILED ? &local : new (page) std::atomic<int>(0);
        }();
        return *shared;
    }
};

inline SharedLevel debug_level;

namespace process_detail {

// One process-wide text guarded by its own lock.
class SharedText {
public:
    void set(const std::string& value) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_text = value;
    }
    std::string get() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_text;
    }

private:
    mutable std::mutex m_lock;
    std::string m_text;
};

inline SharedText& log_folder() {
    static SharedText text;
    return text;
}

inline SharedText& argv0() {
    static SharedText text;
    return text;
}

}  // namespace process_detail

class Logger {
public:
    static void setLogFolder(const std::string& folder) {
        process_detail::log_folder().set(folder);
    }
    // The folder given last ("" before any).
    static std::string getLogFolder() { return process_detail::log_folder().get(); }
};

// Keeps argv0 (null counts as ""); returns 0.
inline int set_original_argv0(const char* argv0) {
    process_detail::argv0().set(argv0 != nullptr ? argv0 : "");
    return 0;
}

// The text given to set_original_argv0 ("" before any).
inline std::string original_argv0() {
    return process_detail::argv0().get();
}

}  // namespace KXL
