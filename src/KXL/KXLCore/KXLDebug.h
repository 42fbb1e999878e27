// Fatal assertions of the framework headers.
//
// The header templates check their preconditions with KXL::Debug::check and,
// when one fails, call KXL::abort with the plug-in name, the header path
// (without extension, e.g. "KXLCore/KXLContainers"), the line, the function's
// short name and its full signature. KXL::abort writes those five values as
// one error record on the main log and ends the process: a failed check is a
// programming error, never a reaction to outside data (data that can be wrong
// is checked with an ordinary result code at the place that reads it).
#pragma once

namespace KXL {

[[noreturn]] void abort(const char* plugin, const char* header, int line, const char* function,
                        const char* signature);

namespace Debug {

// Returns its argument unchanged; a place where a debugger can stop on every
// checked condition.
inline bool check(bool condition) {
    return condition;
}

}  // namespace Debug
}  // namespace KXL

// Checks an invariant of a framework header; `header` is the header's path
// below the framework directory and `name` the function's short name.
#define KXL_CHECK(condition, header, name)                                                \
    do {                                                                                  \
        if (!::KXL::Debug::check(static_cast<bool>(condition))) {                         \
            ::KXL::abort("KXL_PLUGIN_NAME", header, __LINE__, name, __PRETTY_FUNCTION__); \
        }                                                                                 \
    } while (0)
