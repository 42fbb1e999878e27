// KXCPWatcher: the bus operator "kxcpwatcher".
//
// It follows two kinds of agent notifications, generic events and progress
// data of running requests, turns each into text lines with the stylesheet
// configured for its subscription name (watcher/transformers), wraps every
// line in a record (KXCPWatcherEvent) and appends the records to its
// watchable queue, where pages fetch them per agent session with "get"
// (after the session was verified, and only the records the session's user
// may see) and close their cursor with "drop" (KXCPWatcherCommands.cpp).
// While no session has a cursor a notification costs one test. A timer
// runs the queue's cleanup once per configured period, which is also every
// cursor's inactivity timeout.
//
// Single instance in the daemon's event loop: notifications, timer and
// commands come one at a time; no locks.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "transform/DocumentCache.h"
#include "watcher/KXCPWatchableQueue.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLInfo.h"
#include "KXLEvents/KXLDispatcher.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLSubscriber.h"

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

// The GUID of the agent's global security scope: the object that records
// not bound to an environment are checked against.
KXL::KXLGUID watcher_global_scope_id();

// One queued line.
class KXCPWatcherEvent {
public:
    KXCPWatcherEvent() = default;
    // A record about an environment.
    KXCPWatcherEvent(const boost::shared_ptr<const KXL::KXLEnv>& env, const std::string& line);

    int id = 0;  // number within one "get" reply
    KXL::KXLEID eid = KXL::KXLEID::EID_INVALID;
    KXL::KXLEID parent = KXL::KXLEID::EID_INVALID;
    KXL::KXLEnvType type;
    int kind = 1;  // 1 environment event, 0 generic event
    std::string data;

    // The access-check operation and the security object of the record.
    int accessTypeId() const { return kind == 1 ? 23 : 54; }
    KXL::KXLGUID objectGuid() const;

    // Writes id, eid, parent, type, data under the current element.
    struct Writer : KXL::KXLWriterBase {
        int operator()(KXL::KXLMessageIterator& it, const KXCPWatcherEvent& value) const;
    };
};
typedef boost::shared_ptr<KXCPWatcherEvent> KXCPWatcherEventSP;

// The line that tells every page to reload its view after an overflow.
extern const char* const kWatcherRefreshLine;

class KXCPWatcher : public KXL::KXLOperatorAsyncPrototype, public KXL::KXLTimeoutHandlerPrototype {
public:
    typedef KXCPWatchableQueue<KXCPWatcherEventSP, std::string> Queue;

    static constexpr int kDefaultPeriod = 60;
    static constexpr int kDefaultQueueLimit = 600;

    KXCPWatcher();
    ~KXCPWatcher() override;

    void init() override;
    void timeoutEvent(long now, unsigned int extra) override;

    void handleEvent(const KXL::KXLEvent& event);
    void handleProgress(const KXL::KXLRequestProgressData& progress);

    // Reads the "watcher" section of the configuration message (transformers,
    // period, queue_limit); false (with the error record) when it is missing.
    bool readConfiguration(const KXL::KXLMessage* configuration);

    Queue& queue() { return m_queue; }
    int period() const { return m_period; }
    int queueLimit() const { return m_queueLimit; }
    const std::map<std::string, std::string>& transformers() const { return m_transformers; }
    // The stylesheet directory (the configuration's "xsl" path by default).
    void setStylesheetDirectory(const std::string& directory) { m_xslDirectory = directory; }

    // The records of a generic event (also used by tests).
    std::vector<KXCPWatcherEventSP> convertEvent(const KXL::KXLEvent& event);
    // Appends one record; on overflow resets the queue and queues the
    // refresh line instead.
    void putEventToQueue(const KXCPWatcherEventSP& record);

    // The commands (KXCPWatcherCommands.cpp).
    int getEvents(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply);
    int dropCursor(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply);

private:
    class GenericEventReceiver;
    class ProgressDataReceiver;

    KXCPWatcherEventSP makeEnvEvent(const KXL::KXLEID& eid, const std::string& line);
    boost::shared_ptr<const KXL::KXLEnv> findEnv(const KXL::KXLEID& eid);
    template <class T>
    void eventRawData(const T& notification, std::vector<std::string>& lines);
    xsl_document_sp findTransformer(const std::string& name);

    // A stylesheet held compiled, with the identity of the file it came
    // from (a changed file is loaded again).
    struct Compiled {
        xsl_document_sp sheet;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime = {};
    };

    xsl_cache_sp m_xslCache;
    std::map<std::string, Compiled> m_compiled;
    std::string m_xslDirectory;
    boost::intrusive_ptr<KXL::KXLSubscriber<KXL::KXLEvent>> m_eventSubscriber;
    boost::intrusive_ptr<KXL::KXLSubscriber<KXL::KXLRequestProgressData>> m_progressSubscriber;
    std::map<std::string, std::string> m_transformers;
    int m_period = kDefaultPeriod;
    int m_queueLimit = kDefaultQueueLimit;
    Queue m_queue;
};
