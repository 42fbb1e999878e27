// Time of day, process CPU times, transfer-rate estimate, time zone and the
// time profile.
//
// KXCPTimeOfDay counts seconds and 100-nanosecond ticks.  Its subtraction
// never goes negative: when the right side is later than the left, the left
// side is left as it was (a clock that went back shows the current time
// instead of a duration).
//
// The time profile measures named stretches of work when the configuration
// asks for it.  A KXCPTimeProfileScope reads the profile flag once, when it
// begins; when the flag is on it registers a checkpoint in the calling
// thread's profile and, when the block ends, writes one level 1 line to
// mainLog:
//
//     time_profile:NAME:WALL:USER:SYSTEM      (each S.TTTTTTT)
//
// The flag lives in the configuration held by the application object; that
// object installs a reader with set_profile_flag_source().  Until it does (and
// in tools without one) profiling is off.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class KXCPTimeOfDay {
public:
    static constexpr std::int32_t kTicksPerSecond = 10000000;

    // The current time of day (gettimeofday).
    KXCPTimeOfDay();
    constexpr KXCPTimeOfDay(std::int64_t seconds, std::int32_t ticks) noexcept
        : m_seconds(seconds), m_ticks(ticks) {}

    std::int64_t seconds() const noexcept { return m_seconds; }
    std::int32_t ticks() const noexcept { return m_ticks; }
    // Seconds as a double, ticks included.
    double toDouble() const noexcept {
        return static_cast<double>(m_seconds) + m_ticks / static_cast<double>(kTicksPerSecond);
    }
    // "S.TTTTTTT": seconds unpadded, ticks as seven digits.
    std::string toString() const;

    KXCPTimeOfDay& operator-=(const KXCPTimeOfDay& right) noexcept;
    KXCPTimeOfDay operator-(const KXCPTimeOfDay& right) const noexcept;
    bool operator==(const KXCPTimeOfDay&) const = default;

private:
    std::int64_t m_seconds;  // wide enough to outlive 2038
    std::int32_t m_ticks;
};

// The process's user and system CPU times (getrusage RUSAGE_SELF).  0 on
// success; -1 (logged) on failure, the outputs then unchanged.
int get_process_times(KXCPTimeOfDay& user, KXCPTimeOfDay& system);

// Sets the environment variable TZ to zone (logged at level 7), or removes it
// when zone is null or empty.  Returns a copy of the previous value, empty
// when TZ was not set; hand it back to set_timezone to restore the old zone.
// tzset is not called: the next conversion to local time picks the zone up.
std::optional<std::string> set_timezone(const char* zone);
std::optional<std::string> set_timezone(const std::optional<std::string>& zone);

// A smoothed transfer rate in units per second.  Each measurement runs from
// start() to update(); the first replaces the rate, the n-th weighs
// 2 / (n + 1) against the previous estimate.
class KXCPRateEstimator {
public:
    KXCPRateEstimator();

    // Begins a measurement unless one is running.
    void start();
    void start(const KXCPTimeOfDay& now);
    // Ends the running measurement with the units moved meanwhile and returns
    // the estimate rounded up.  A measurement that took no time leaves the
    // estimate unchanged.
    std::int64_t update(unsigned bytes);
    std::int64_t update(unsigned bytes, const KXCPTimeOfDay& now);

    double rate() const noexcept { return m_rate; }
    unsigned samples() const noexcept { return m_samples; }
    bool marked() const noexcept { return m_marked; }

private:
    double m_rate;
    std::uint32_t m_samples;
    KXCPTimeOfDay m_mark;
    bool m_marked;
};

// A named point of a profile.  Every checkpoint made other than by copy takes
// the next number of one process-wide counter; the first gets 1.
class KXCPCheckPoint {
public:
    explicit KXCPCheckPoint(const std::string& name = std::string());
    KXCPCheckPoint(const KXCPCheckPoint&) = default;
    KXCPCheckPoint& operator=(const KXCPCheckPoint&) = default;
    virtual ~KXCPCheckPoint() = default;

    virtual std::string report() const = 0;

    const std::string& name() const noexcept { return m_name; }
    int number() const noexcept { return m_number; }

private:
    std::string m_name;
    int m_number;
};

// A checkpoint that remembers the wall clock and the CPU times when it was
// made, and reports the time spent since.
class KXCPTimeCheckPoint : public KXCPCheckPoint {
public:
    // Empty name; the current time of day in all three time fields.
    KXCPTimeCheckPoint();
    // The current wall clock; CPU times from get_process_times (0 when they
    // cannot be read).
    explicit KXCPTimeCheckPoint(const std::string& name);

    // "time_profile:NAME:WALL[:USER:SYSTEM]"; the CPU part is left out when
    // the CPU times cannot be read now.
    std::string report() const override;

    const KXCPTimeOfDay& start() const noexcept { return m_start; }

private:
    KXCPTimeOfDay m_start;
    KXCPTimeOfDay m_user;
    KXCPTimeOfDay m_system;
};

// The running checkpoints of one thread, ordered by number.
class KXCPTimeProfilePrototype {
public:
    // The calling thread's profile, made on first use; never null.
    static KXCPTimeProfilePrototype* instance();

    // Registers a new checkpoint and returns a copy of it.
    KXCPTimeCheckPoint start(const std::string& name);
    // Writes the point's report line at level 1 to mainLog and forgets it;
    // does nothing for a point that is not in this profile.
    void finish(const KXCPTimeCheckPoint& point);

    std::size_t size() const noexcept { return m_points.size(); }

private:
    std::map<int, KXCPTimeCheckPoint> m_points;
};

// Where the profile flag is read.  The application object installs a reader
// of its current configuration's profileTime; null switches profiling off.
using KXCPProfileFlagSource = bool (*)();
void set_profile_flag_source(KXCPProfileFlagSource source);
// The profile flag as the installed reader gives it; false without a reader.
bool profile_time_enabled();

// Measures the block it lives in, when profiling is on as it begins.
class KXCPTimeProfileScope {
public:
    explicit KXCPTimeProfileScope(const std::string& name);
    ~KXCPTimeProfileScope();

    KXCPTimeProfileScope(const KXCPTimeProfileScope&) = delete;
    KXCPTimeProfileScope& operator=(const KXCPTimeProfileScope&) = delete;

    bool active() const noexcept { return m_active; }

private:
    KXCPTimeCheckPoint m_point;
    bool m_active;
};
