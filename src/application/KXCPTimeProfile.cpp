// Time utilities and the per-thread time profile; see KXCPTimeProfile.h.
#include "application/KXCPTimeProfile.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "KXLCore/vLog.h"

// ---------------------------------------------------------------- KXCPTimeOfDay

KXCPTimeOfDay::KXCPTimeOfDay() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    m_seconds = now.tv_sec;
    // Microseconds become 100-nanosecond ticks: 999999 gives 9999990, still below kTicksPerSecond.
    m_ticks = static_cast<std::int32_t>(now.tv_usec) * 10;
}

std::string KXCPTimeOfDay::toString() const {
    char buffer[48];
    // The zero padding keeps the fraction right: 5 seconds and 250 ticks print as "5.0000250", not
    // "5.250".
    snprintf(buffer, sizeof buffer, "%lld.%07d", static_cast<long long>(m_seconds),
             static_cast<int>(m_ticks));
    return buffer;
}

KXCPTimeOfDay& KXCPTimeOfDay::operator-=(const KXCPTimeOfDay& right) noexcept {
    if (m_seconds < right.m_seconds)
        return *this;  // right is later: unchanged
    if (m_ticks >= right.m_ticks) {
        m_seconds -= right.m_seconds;
        m_ticks -= right.m_ticks;
        return *this;
    }
    // Must come before the borrow below, which would turn equal seconds into -1.
    if (m_seconds == right.m_seconds)
        return *this;  // same second, fewer ticks: right is later
    // Borrows one second for the ticks: 5.2 - 3.7 gives 5 - 3 - 1 = 1 second and 2000000 - 7000000
    // + 10000000 = 5000000 ticks, that is 1.5.
    m_seconds = m_seconds - right.m_seconds - 1;
    m_ticks = m_ticks - right.m_ticks + kTicksPerSecond;
    return *this;
}

KXCPTimeOfDay KXCPTimeOfDay::operator-(const KXCPTimeOfDay& right) const noexcept {
    KXCPTimeOfDay result(*this);
    result -= right;
    return result;
}

// ---------------------------------------------------------------- process times

int get_process_times(KXCPTimeOfDay& user, KXCPTimeOfDay& system) {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        KXCP_FAILED("getrusage");
        return -1;
    }
    user = KXCPTimeOfDay(usage.ru_utime.tv_sec,
                         static_cast<std::int32_t>(usage.ru_utime.tv_usec) * 10);
    system = KXCPTimeOfDay(usage.ru_stime.tv_sec,
                           static_cast<std::int32_t>(usage.ru_stime.tv_usec) * 10);
    return 0;
}

// ---------------------------------------------------------------- time zone

std::optional<std::string> set_timezone(const char* zone) {
    std::optional<std::string> previous;
    // Copied before the environment changes, since setenv and unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* current = getenv("TZ"))
        previous = current;
    if (zone != nullptr && *zone != '\0') {
        setenv("TZ", zone, 1);
        KXCPLogStream(7, mainLog) << "Setting time-zone to '" << zone << "'." << std::endl;
    } else {
        unsetenv("TZ");
    }
    return previous;
}

std::optional<std::string> set_timezone(const std::optional<std::string>& zone) {
    return set_timezone(zone ? zone->c_str() : nullptr);
}

// ---------------------------------------------------------------- KXCPRateEstimator

KXCPRateEstimator::KXCPRateEstimator() : m_rate(0), m_samples(0), m_mark(), m_marked(false) {}

void KXCPRateEstimator::start() {
    start(KXCPTimeOfDay());
}

void KXCPRateEstimator::start(const KXCPTimeOfDay& now) {
    // A repeated start keeps the first mark, so the measurement runs from there and is counted
    // once.
    if (m_marked)
        return;
    // Counted when a measurement begins, so one that update() later discards still lowers the
    // weight of those after it.
    ++m_samples;
    m_mark = now;
    m_marked = true;
}

std::int64_t KXCPRateEstimator::update(unsigned bytes) {
    return update(bytes, KXCPTimeOfDay());
}

std::int64_t KXCPRateEstimator::update(unsigned bytes, const KXCPTimeOfDay& now) {
    if (m_marked) {
        // Cleared even if the clock proves unusable, so that the next start() can set a new mark.
        m_marked = false;
        // A clock that did not move or went back gives no usable measurement
        // (and would divide by zero): the estimate is kept.
        const bool forward = now.seconds() > m_mark.seconds() ||
                             (now.seconds() == m_mark.seconds() && now.ticks() > m_mark.ticks());
        // Besides the division by zero, this keeps out the subtraction's other case, where a later
        // mark would leave the whole time of day as elapsed.
        if (forward) {
            const double elapsed = (now - m_mark).toDouble();
            // 1000 units in 2 s as first sample: a = 1, rate 500. Then 3000 units in 2 s: a = 2/3,
            // rate 1000 + 500/3 = 1166.67, returned as 1167.
            const double a = 2.0 / (static_cast<double>(m_samples) + 1.0);
            m_rate = a * (bytes / elapsed) + (1.0 - a) * m_rate;
        }
    }
    return static_cast<std::int64_t>(std::ceil(m_rate));
}

// ---------------------------------------------------------------- checkpoints

namespace {

// Atomic because checkpoints of all threads draw from it; constinit makes it ready before any
// static constructor could create one.
constinit std::atomic<int> g_checkpoint_counter{0};
constinit KXCPProfileFlagSource g_profile_flag_source = nullptr;

}  // namespace

KXCPCheckPoint::KXCPCheckPoint(const std::string& name)
    : m_name(name), m_number(++g_checkpoint_counter) {}

KXCPTimeCheckPoint::KXCPTimeCheckPoint()
    : KXCPCheckPoint(), m_start(), m_user(m_start), m_system(m_start) {}

KXCPTimeCheckPoint::KXCPTimeCheckPoint(const std::string& name)
    : KXCPCheckPoint(name), m_start(), m_user(0, 0), m_system(0, 0) {
    get_process_times(m_user, m_system);
}

std::string KXCPTimeCheckPoint::report() const {
    const KXCPTimeOfDay wall = KXCPTimeOfDay() - m_start;
    KXCPTimeOfDay user(0, 0);
    KXCPTimeOfDay system(0, 0);
    // These times cover the whole process, so work of other threads is included and USER can
    // exceed WALL.
    const bool haveTimes = get_process_times(user, system) == 0;

    std::string line = "time_profile:" + name() + ":" + wall.toString();
    if (haveTimes)
        line += ":" + (user - m_user).toString() + ":" + (system - m_system).toString();
    return line;
}

// ---------------------------------------------------------------- profile

KXCPTimeProfilePrototype* KXCPTimeProfilePrototype::instance() {
    // One profile per thread lets m_points go without a lock, but a point must be finished on the
    // thread that started it.
    thread_local std::unique_ptr<KXCPTimeProfilePrototype> profile;
    if (!profile)
        profile = std::make_unique<KXCPTimeProfilePrototype>();
    return profile.get();
}

KXCPTimeCheckPoint KXCPTimeProfilePrototype::start(const std::string& name) {
    KXCPTimeCheckPoint point(name);
    // The map holds a copy with the same number, and that number is how finish() finds it again.
    return m_points.emplace(point.number(), point).first->second;
}

void KXCPTimeProfilePrototype::finish(const KXCPTimeCheckPoint& point) {
    auto it = m_points.find(point.number());
    if (it == m_points.end())
        return;
    // Reports the stored checkpoint, not the argument, and must run before the erase invalidates
    // the iterator.
    KXCPLogStream(1, mainLog) << it->second.report() << std::endl;
    m_points.erase(it);
}

void set_profile_flag_source(KXCPProfileFlagSource source) {
    g_profile_flag_source = source;
}

bool profile_time_enabled() {
    // Read once, so the null test and the call use the same pointer.
    const KXCPProfileFlagSource source = g_profile_flag_source;
    return source != nullptr && source();
}

KXCPTimeProfileScope::KXCPTimeProfileScope(const std::string& name)
    : m_point(), m_active(profile_time_enabled()) {
    // Replaces the placeholder point, which had already drawn a number of its own; an active scope
    // therefore uses up two numbers.
    if (m_active)
        m_point = KXCPTimeProfilePrototype::instance()->start(name);
}

KXCPTimeProfileScope::~KXCPTimeProfileScope() {
    // Tests the remembered state, not the flag, so a point started before profiling was switched
    // off is still reported and removed.
    if (m_active)
        KXCPTimeProfilePrototype::instance()->finish(m_point);
}
