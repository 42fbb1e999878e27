// Process-wide settings of the framework layer.
//
//   debug_level          how much the framework itself traces (0: nothing
//                        beyond errors); the daemon sets it from the
//                        configured agent log level, the command-line tool
//                        to 0.
//   Logger::setLogFolder the directory where the framework's own log files
//                        belong (the daemon's log directory).
//   set_original_argv0   the program's argv[0] as it was started, kept
//                        before anything may rewrite the argument vector.
//
// All three are set during the single-threaded start-up and read later;
// the texts are copied under a lock so that a late reader never sees a
// half-written one. The settings are small enough to live in this header
// alone (inline variables and functions), so every unit that sets or reads
// them needs nothing more to link.
#pragma once

#include <mutex>
#include <string>

namespace KXL {

inline int debug_level = 0;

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
