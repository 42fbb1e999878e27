// KXCPWatchableQueue: one append-only list of records read by many keys.
//
// The store behind the event watcher: every record is kept once however
// many sessions still have to read it, and each key (an agent session ID)
// has a cursor, the index of the first record it has not read. A read hands
// out the records behind the cursor and moves it to the end. Cursors not
// used within their timeout are dropped by the periodic cleanup, which then
// cuts the prefix that every remaining cursor has passed, so erasing costs
// once per period and never per read. The queue never looks into a record
// nor parses a key.
//
// Time comes from a clock the owner may replace (tests step it by hand);
// by default it is time(NULL). Log lines go to the main channel at level 7;
// a key is a session's ticket and is written masked as tickets are
// (mask_ticket), so that the records of one session still go together.
// Single-threaded: the watcher's event loop makes every call.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "KXLCore/vLog.h"
#include "agent/MessageDump.h"

template <class Object, class Key>
class KXCPWatchableQueue {
public:
    typedef std::function<time_t()> Clock;

    class Cursor {
    public:
        Cursor(unsigned int position, int timeout, time_t lastAccess, const Clock& clock)
            : position(position), timeout(timeout), lastAccess(lastAccess), m_clock(clock) {}

        // True when unused for longer than the timeout (never at exactly
        // the timeout).
        bool isExpired() const { return m_clock() - lastAccess > timeout; }

        unsigned int position;
        int timeout;
        time_t lastAccess;

    private:
        const Clock& m_clock;
    };

    KXCPWatchableQueue() : m_cursorTimeout(60), m_queueLimit(600), m_clock(&system_now) {}
    KXCPWatchableQueue(const KXCPWatchableQueue&) = delete;
    KXCPWatchableQueue& operator=(const KXCPWatchableQueue&) = delete;

    // Replaces the clock (an empty one restores time(NULL)).
    void setClock(Clock clock) { m_clock = clock ? std::move(clock) : Clock(&system_now); }

    // Appends the object; 0, or 1 (nothing appended) when the list is full.
    int push(const Object& object) {
        if (m_objects.size() >= static_cast<unsigned int>(m_queueLimit))
            return 1;
        m_objects.push_back(object);
        return 0;
    }

    // Empties the list; every cursor reads from the next record appended.
    void reset() {
        m_objects.clear();
        for (auto& entry : m_cursors) entry.second->position = 0;
    }

    // The key's cursor, created at the end of the list when missing.
    Cursor* getCursor(const Key& key) {
        auto found = m_cursors.find(key);
        if (found != m_cursors.end())
            return found->second.get();
        KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": create new cursor with key "
                             << mask_ticket(key) << "." << std::endl;
        std::unique_ptr<Cursor> cursor(new Cursor(static_cast<unsigned int>(m_objects.size()),
                                                  m_cursorTimeout, m_clock(), m_clock));
        Cursor* raw = cursor.get();
        m_cursors.emplace(key, std::move(cursor));
        return raw;
    }

    // Appends the key's unread records to out and moves its cursor to the
    // end; a read that finds nothing new leaves the cursor's time alone.
    int fetchNew(const Key& key, std::vector<Object>& out) {
        Cursor* cursor = getCursor(key);
        const unsigned int end = static_cast<unsigned int>(m_objects.size());
        const unsigned int first = cursor->position;
        if (first >= end)
            return 0;
        cursor->position = end;
        cursor->lastAccess = m_clock();
        out.insert(out.end(), m_objects.begin() + first, m_objects.end());
        return 0;
    }

    bool hasCursor(const Key& key) const { return m_cursors.count(key) != 0; }
    bool hasCursors() const { return !m_cursors.empty(); }

    void removeCursor(const Key& key) { m_cursors.erase(key); }

    void dropExpiredCursors() {
        const time_t now = m_clock();
        for (auto it = m_cursors.begin(); it != m_cursors.end();) {
            if (!it->second->isExpired()) {
                ++it;
                continue;
            }
            KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": drop expired cursor for "
                                 << mask_ticket(it->first) << ", inactive for "
                                 << now - it->second->lastAccess << "secs. with timeout "
                                 << it->second->timeout << "secs." << std::endl;
            it = m_cursors.erase(it);
        }
    }

    // The periodic pass: drop expired cursors, then clear or shorten.
    void cleanupQueue() {
        dropExpiredCursors();
        if (m_cursors.empty()) {
            KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": no cursors found, clear queue, "
                                 << m_objects.size() << " events dropped." << std::endl;
            m_objects.clear();
            return;
        }
        const Cursor* lowest = findLowestCursor();
        if (lowest->position == 0)
            return;
        const unsigned int n = lowest->position < m_objects.size()
                                   ? lowest->position
                                   : static_cast<unsigned int>(m_objects.size());
        KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": cursors found, shift queue on " << n
                             << " positions." << std::endl;
        shiftQueue(n);
    }

    // The first cursor (in key order) with the smallest position; null
    // without cursors.
    Cursor* findLowestCursor() {
        Cursor* lowest = nullptr;
        for (auto& entry : m_cursors)
            if (lowest == nullptr || entry.second->position < lowest->position)
                lowest = entry.second.get();
        return lowest;
    }

    // Erases the first n records and lowers every cursor by n (not below 0).
    void shiftQueue(unsigned int n) {
        if (m_objects.empty() && n == 0)
            return;
        const unsigned int cut =
            n < m_objects.size() ? n : static_cast<unsigned int>(m_objects.size());
        m_objects.erase(m_objects.begin(), m_objects.begin() + cut);
        for (auto& entry : m_cursors)
            entry.second->position -= entry.second->position < n ? entry.second->position : n;
    }

    void setCursorTimeout(int seconds) { m_cursorTimeout = seconds; }
    void setQueueLimit(int limit) { m_queueLimit = limit; }
    int getQueueLimit() const { return m_queueLimit; }

    // For tests and diagnostics.
    std::size_t size() const { return m_objects.size(); }
    const std::vector<Object>& objects() const { return m_objects; }

private:
    static time_t system_now() { return ::time(nullptr); }

    std::vector<Object> m_objects;
    std::map<Key, std::unique_ptr<Cursor>> m_cursors;
    int m_cursorTimeout;
    int m_queueLimit;
    Clock m_clock;
};
