// The event watcher operator (see KXCPWatcher.h).
#include "watcher/KXCPWatcher.h"

#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>
#include <sys/stat.h>

#include <memory>

#include "agent/MessageDump.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "application/KXCPTimeProfile.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "transform/XSLSecurity.h"
#include "transform/utils.h"
#include "KXLCore/vLog.h"

// The data of the record that stands in for lost ones: when the list is full, putEventToQueue
// empties it and appends one record with this text, so that a session with a cursor meets it first
// on its next read.
const char* const kWatcherRefreshLine = "0,refresh,generic,refresh,,0,0,";

namespace {

boost::intrusive_ptr<KXL::KXLOpFactory> g_factory(
    new KXL::KXLOperatorFactory<KXCPWatcher, const char*, 1, 1, 1, true>("kxcpwatcher", "", 500));

// Reads a whole number of seconds or records; false when the element is
// there but unreadable, true (value kept) when it is absent.
bool read_number(const KXL::KXLMessageIterator& it, const char* name, int& value) {
    // Absence is tested apart from reading, so that a missing element keeps the default the caller
    // has already set and is not reported as an error.
    if (it.seekPresence(name) != 0)
        return true;
    // The value goes into a local first: a failed read leaves the caller's variable as it was.
    int read = 0;
    if (it.getValue(read, name) != 0)
        return false;
    value = read;
    return true;
}

}  // namespace

// The object GUID shared by the records that belong to no environment (kind 0). Both halves are
// above the largest signed 64-bit value, so they are written unsigned and cast, which keeps their
// bit patterns.
KXL::KXLGUID watcher_global_scope_id() {
    return KXL::KXLGUID(static_cast<long long>(0x8c3e7755d5d12b4fULL),
                        static_cast<long long>(0xba73e73f13c140d6ULL));
}

// --- records ---------------------------------------------------------------------------

KXCPWatcherEvent::KXCPWatcherEvent(const boost::shared_ptr<const KXL::KXLEnv>& env,
                                   const std::string& line)
    : eid(env->getEID()), parent(env->getParentEID()), type(env->getType()), kind(1), data(line) {}

// Kind 1 records are scoped to their environment, all others to the one global ID. Code that
// builds a record without an environment must therefore set kind to 0, as putEventToQueue,
// convertEvent and handleProgress do.
KXL::KXLGUID KXCPWatcherEvent::objectGuid() const {
    return kind == 1 ? KXL::KXLGUID(eid) : watcher_global_scope_id();
}

// Writes the fields in a fixed order and stops at the first failure, whose code it returns; the
// fields written before it stay in the message. The kind is not written.
int KXCPWatcherEvent::Writer::operator()(KXL::KXLMessageIterator& it,
                                         const KXCPWatcherEvent& value) const {
    int rc = it.putValue(value.id, KXL::elem::id);
    if (rc == 0)
        rc = it.putObj(value.eid, KXL::elem::eid);
    if (rc == 0)
        rc = it.putObj(value.parent, KXL::elem::parent);
    if (rc == 0)
        rc = it.putValue(std::string(value.type.c_str()), KXL::elem::type);
    if (rc == 0)
        rc = it.putValue(value.data, KXL::elem::data);
    return rc;
}

// --- receivers -------------------------------------------------------------------------

class KXCPWatcher::GenericEventReceiver : public KXL::KXLReceiver<KXL::KXLEvent> {
public:
    explicit GenericEventReceiver(KXCPWatcher* watcher) : m_watcher(watcher) {}
    void handleEvent(const KXL::KXLEvent& event) override { m_watcher->handleEvent(event); }

private:
    // A plain pointer that does not keep the watcher alive; the watcher's destructor stops the
    // subscribers before its members go.
    KXCPWatcher* m_watcher;
};

// The counterpart for request progress, a separate receiver because progress arrives as its own
// event type through its own subscriber.
class KXCPWatcher::ProgressDataReceiver : public KXL::KXLReceiver<KXL::KXLRequestProgressData> {
public:
    explicit ProgressDataReceiver(KXCPWatcher* watcher) : m_watcher(watcher) {}
    void handleEvent(const KXL::KXLRequestProgressData& data) override {
        m_watcher->handleProgress(data);
    }

private:
    KXCPWatcher* m_watcher;
};

// --- operator --------------------------------------------------------------------------

KXCPWatcher::KXCPWatcher() : KXL::KXLTimeoutHandlerPrototype(60, 0, 0, false) {
    // Registered here and not in init, so that both methods exist even when init returns early,
    // for example on a missing configuration section.
    addMethod("get", KXLOpMethodInfo(&KXCPWatcher::getEvents, 100, 0));
    addMethod("drop", KXLOpMethodInfo(&KXCPWatcher::dropCursor, 100, 0));
}

// Both receivers point back to this object, so delivery is stopped before the members are
// destroyed. The pointers are null when init returned before creating the subscribers.
KXCPWatcher::~KXCPWatcher() {
    if (m_eventSubscriber)
        m_eventSubscriber->stop();
    if (m_progressSubscriber)
        m_progressSubscriber->stop();
}

// Fills the transformer table, the period and the queue limit from the "/watcher" section. False
// means that the configuration or its transformers are missing, and init then subscribes to
// nothing. A bad period or limit is not a failure: it is logged and replaced by the default.
bool KXCPWatcher::readConfiguration(const KXL::KXLMessage* configuration) {
    // Defaults come first because read_number leaves the value alone when the element is absent.
    m_period = kDefaultPeriod;
    m_queueLimit = kDefaultQueueLimit;
    if (configuration == nullptr) {
        KXCP_ERROR() << "could not init watcher - failed to read KXCP configuration." << std::endl;
        return false;
    }
    KXL::KXLIteratorPtr it(configuration->newIterator());
    if (!it || it->seek("/watcher") != 0) {
        KXCP_ERROR() << "'watcher' section not found in KXCP config file." << std::endl;
        return false;
    }
    // Two steps down: into the transformers section, then to its first child. An empty section
    // fails here, so the loop below can start with a valid position.
    if (it->seekChild("transformers") != 0 || it->seekChild() != 0) {
        KXCP_ERROR() << "'watcher/transformers' section not found or empty in KXCP config file."
                     << std::endl;
        return false;
    }
    // The element name becomes the key that eventRawData later looks up by subscription name, and
    // the value is the stylesheet file. Text nodes and unreadable values get an empty file name,
    // which findTransformer treats as no transformer. When a name occurs twice, the last one wins.
    do {
        std::string file;
        if (it->getName() != "text" && it->getValue(file, std::string()) != 0)
            file.clear();
        m_transformers[it->getName()] = it->getName() == "text" ? std::string() : file;
    } while (it->seekNext() == 0);
    // Undoes the two steps down, so that period and queue_limit are looked up in the watcher
    // section itself.
    it->seekParent();
    it->seekParent();

    if (!read_number(*it, "period", m_period)) {
        KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__
                             << ": failed to get cleanup period from config file, use default "
                             << kDefaultPeriod << " sec." << std::endl;
        m_period = kDefaultPeriod;
    }
    if (!read_number(*it, "queue_limit", m_queueLimit)) {
        KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__
                             << ": failed to get queue limit from config file, use default "
                             << kDefaultQueueLimit << "." << std::endl;
        m_queueLimit = kDefaultQueueLimit;
    }
    // A period of 0 would spin the timer and expire every cursor at once,
    // and a limit below 1 would refuse every record (or, compared unsigned,
    // bound nothing): such values take the defaults.
    if (m_period < 1) {
        KXCP_LOG(-1, mainLog) << "watcher period " << m_period << " is below 1, use default "
                              << kDefaultPeriod << " sec." << std::endl;
        m_period = kDefaultPeriod;
    }
    if (m_queueLimit < 1) {
        KXCP_LOG(-1, mainLog) << "watcher queue_limit " << m_queueLimit
                              << " is below 1, use default " << kDefaultQueueLimit << "."
                              << std::endl;
        m_queueLimit = kDefaultQueueLimit;
    }
    return true;
}

// Sets up in order: configuration, event subscriber, progress subscriber, then queue limits and
// the cleanup timer. Each failure logs and returns, so the later steps are not reached.
void KXCPWatcher::init() {
    KXL::KXLOperatorAsyncPrototype::init();
    boost::shared_ptr<KXCPConfiguration> config =
        KXCPApplicationPrototype::instance()->configuration();
    boost::shared_ptr<KXL::KXLMessage> message = config ? config->message() : nullptr;
    // A directory set before init is kept; the configured one fills in only when there is none.
    if (m_xslDirectory.empty() && config)
        m_xslDirectory = config->path("xsl");
    if (!readConfiguration(message.get()))
        return;

    KXL::KXLAccessSP access = getLocalAccess();
    // Both subscribers are created for the root environment; without a local access the invalid
    // EID is passed instead.
    const KXL::KXLEID root = access ? access->getRootEID() : KXL::KXLEID::EID_INVALID;
    m_eventSubscriber = new KXL::KXLSubscriber<KXL::KXLEvent>(root, access, false, nullptr);
    // The receiver is attached before start, so that no event can arrive while nobody handles it.
    m_eventSubscriber->subscribe(new GenericEventReceiver(this), -100);
    if (m_eventSubscriber->start() != 0) {
        KXCP_ERROR() << "failed to start event subscriber." << std::endl;
        return;
    }
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": event subscriber started successfully."
                         << std::endl;

    KXL::KXLConnectivityInfo connection;
    m_progressSubscriber =
        new KXL::KXLSubscriber<KXL::KXLRequestProgressData>(root, access, false, &connection);
    if (m_progressSubscriber->subscribe(new ProgressDataReceiver(this), 0) != 0 ||
        m_progressSubscriber->start() != 0) {
        KXCP_ERROR() << "failed to start progress subscriber." << std::endl;
        return;
    }
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": progress subscriber started successfully."
                         << std::endl;

    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": set up event queue cleanup period "
                         << m_period << " sec." << std::endl;
    set(m_period, 0);
    // The cursor timeout equals the cleanup period, and a cursor expires only when idle for longer
    // than it. With a period of 60, a cursor last used at second 0 survives a pass at second 60
    // (60 > 60 is false) and is dropped by the one at second 120.
    m_queue.setCursorTimeout(m_period);
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": set up event queue limit " << m_queueLimit
                         << " events." << std::endl;
    m_queue.setQueueLimit(m_queueLimit);
    if (getEventLoop())
        getEventLoop()->addHandler(KXL::KXLTimeoutHandlerSP(this));
}

// Runs once per period from the event loop. Expired cursors go first, since an abandoned one would
// otherwise hold back the cut of records that the others have read.
void KXCPWatcher::timeoutEvent(long now, unsigned int extra) {
    (void)now;
    (void)extra;
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": cleanup event queue." << std::endl;
    m_queue.cleanupQueue();
}

// Appends a record, or on a full list trades the whole backlog for one refresh record. With a
// limit of 600, the 601st record is refused and dropped along with the 600 queued ones; the list
// then holds just the refresh record and the cursors stand at 0, in front of it.
void KXCPWatcher::putEventToQueue(const KXCPWatcherEventSP& record) {
    if (m_queue.push(record) == 0)
        return;
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": queue limit of " << m_queue.getQueueLimit()
                         << " events reached, reset queue." << std::endl;
    m_queue.reset();
    KXCPWatcherEventSP refresh(new KXCPWatcherEvent);
    refresh->kind = 0;
    refresh->data = kWatcherRefreshLine;
    // This push finds room because the list was just emptied and readConfiguration keeps the limit
    // at 1 or more.
    m_queue.push(refresh);
}

// Looks the environment up in the application's cached list; null when there is no list, so
// callers must check.
boost::shared_ptr<const KXL::KXLEnv> KXCPWatcher::findEnv(const KXL::KXLEID& eid) {
    boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> list =
        KXCPApplicationPrototype::instance()->getEnvList();
    if (!list)
        return nullptr;
    return list->getEnv(eid);
}

KXCPWatcherEventSP KXCPWatcher::makeEnvEvent(const KXL::KXLEID& eid, const std::string& line) {
    boost::shared_ptr<const KXL::KXLEnv> env = findEnv(eid);
    // An environment missing from the cache still gets its record: a substitute built from the EID
    // and a default configuration keeps the record tied to that environment. It also guarantees
    // the non-null pointer that the record's constructor dereferences.
    if (!env)
        env.reset(new KXL::KXLEnv(eid, KXL::KXLEnvConfig()));
    return KXCPWatcherEventSP(new KXCPWatcherEvent(env, line));
}

// Returns the compiled stylesheet configured for a subscription name, or null when none is
// configured or it fails to load. The held copy is reused while the file's device, inode, size and
// modification time all match.
xsl_document_sp KXCPWatcher::findTransformer(const std::string& name) {
    auto found = m_transformers.find(name);
    if (found == m_transformers.end() || found->second.empty())
        return nullptr;
    // A compiled stylesheet stays compiled while its file is unchanged:
    // one stat per notification instead of a load and a compilation (which
    // the document cache does at cache level 0 on every call).
    Compiled& held = m_compiled[name];
    // An absolute file name is taken as it is; a relative one is placed under the stylesheet
    // directory.
    const std::string path =
        found->second[0] == '/' ? found->second : m_xslDirectory + "/" + found->second;
    struct stat st;
    // The file is examined before it is loaded. If it changes in between, the older stamp is the
    // one recorded, so the next call sees a difference and loads again; the other order could pair
    // old content with the new stamp.
    const bool known = ::stat(path.c_str(), &st) == 0;
    // Size and time alone could miss a file replaced by another with the same values; device and
    // inode tell the two apart.
    if (held.sheet && known && held.ino == st.st_ino && held.dev == st.st_dev &&
        held.size == st.st_size && held.mtime.tv_sec == st.st_mtim.tv_sec &&
        held.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return held.sheet;
    if (!m_xslCache)
        m_xslCache = create_xsl_cache(KXCPApplicationPrototype::instance(), m_xslDirectory);
    held.sheet = m_xslCache->document(found->second);
    if (!held.sheet || !known) {
        // Not held: the next notification loads it again.
        xsl_document_sp sheet = held.sheet;
        m_compiled.erase(name);
        return sheet;
    }
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    held.size = st.st_size;
    held.mtime = st.st_mtim;
    return held.sheet;
}

namespace {

// The lines of one transformation result: the text of each "result"
// child of its root element; none (and a trace) when it has none.
// signature: the caller's, which the trace names.
void result_lines(xmlDoc* result, xsltStylesheet* style, std::vector<std::string>& lines,
                  const char* signature) {
    // A result without a root element skips the loop and ends in the trace below.
    xmlNode* root = xmlDocGetRootElement(result);
    bool found = false;
    for (xmlNode* child = root != nullptr ? root->children : nullptr; child != nullptr;
         child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !xmlStrEqual(child->name, BAD_CAST "result"))
            continue;
        // Set for the element, not for its text: a "result" child without text yields an empty
        // line and still counts as a valid answer.
        found = true;
        std::string line;
        for (xmlNode* text = child->children; text != nullptr; text = text->next) {
            // The first text or CDATA node is the line; later nodes of the same element are
            // ignored.
            if (text->type == XML_TEXT_NODE || text->type == XML_CDATA_SECTION_NODE) {
                line = reinterpret_cast<const char*>(text->content);
                break;
            }
        }
        lines.push_back(line);
    }
    if (found)
        return;
    xmlChar* text = nullptr;
    int length = 0;
    if (xsltSaveResultToString(&text, &length, result, style) == 0 && text != nullptr)
        KXCP_LOG(7, mainLog) << signature << ": invalid result from event transformation\n"
                             << mask_secrets(std::string_view(reinterpret_cast<char*>(text),
                                                              static_cast<std::size_t>(length)))
                             << std::endl;
    xmlFree(text);
}

}  // namespace

template <class T>
void KXCPWatcher::eventRawData(const T& notification, std::vector<std::string>& lines) {
    // Turns a notification into text lines: it is written into a "packet" message, converted to
    // XML and run through the stylesheet named after the type's subscription. On any failure lines
    // stays as it was, so the callers, which pass an empty vector, queue nothing.
    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    KXL::auto_destroy<KXL::KXLMessage> message(factory ? factory->createNew() : nullptr);
    if (!message || message->create("packet") != 0)
        return;
    {
        KXL::KXLIteratorPtr it(message->newIterator());
        if (!it || it->putObj(notification, KXL::elem::event) != 0)
            return;
    }
    if (mainLog.accepts(7))  // the text form costs a serialisation
        KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": event data:\n"
                             << mask_secrets(message->toText()) << std::endl;

    const std::string& name = T::subscriptionName;
    xsl_document_sp sheet = findTransformer(name);
    xsltStylesheet* style = sheet ? sheet->get() : nullptr;
    if (style == nullptr) {
        KXCP_ERROR() << "failed to find transformation for event subscription '" << name << "'."
                     << std::endl;
        return;
    }
    MessageXmlConverter converter(message.get());
    xmlDoc* input = converter.document();
    if (input == nullptr) {
        KXCP_ERROR() << "failed to parse event XML data." << std::endl;
        KXCP_ERROR() << "failed to transform '" << name << "' event." << std::endl;
        return;
    }
    // No request, session or client context: the stylesheet's extension
    // calls answer their failure results, nothing aborts.
    xsltTransformContext* context = xsltNewTransformContext(style, input);
    // The security settings go onto the context before the transformation starts; if they cannot
    // be applied, the stylesheet is not run at all.
    if (context == nullptr || xslApplySecurity(context) != 0) {
        if (context != nullptr)
            xsltFreeTransformContext(context);
        KXCP_ERROR() << "failed to transform '" << name << "' event." << std::endl;
        return;
    }
    xmlDoc* result = xsltApplyStylesheetUser(style, input, nullptr, nullptr, nullptr, context);
    // Read before the context is freed. libxslt can return a document even after an error, so the
    // state is checked along with the pointer and a partial result is discarded.
    const int state = context->state;
    xsltFreeTransformContext(context);
    if (result == nullptr || state == XSLT_STATE_ERROR || state == XSLT_STATE_STOPPED) {
        KXCP_ERROR() << "XSLT processor error state " << state << "." << std::endl;
        KXCP_ERROR() << "failed to transform '" << name << "' event." << std::endl;
        if (result != nullptr)
            xmlFreeDoc(result);
        return;
    }
    result_lines(result, style, lines, __PRETTY_FUNCTION__);
    xmlFreeDoc(result);  // before the stylesheet, whose dictionary it uses
}

// Makes one record per line of the transformed event. Status, configuration and alert events name
// an environment and give records scoped to it; other categories, and events without data, give
// global ones. A status event whose stylesheet returns two lines becomes two records with the same
// EID.
std::vector<KXCPWatcherEventSP> KXCPWatcher::convertEvent(const KXL::KXLEvent& event) {
    std::vector<KXCPWatcherEventSP> records;
    std::vector<std::string> lines;
    eventRawData(event, lines);
    if (lines.empty())
        return records;

    bool named = false;
    KXL::KXLEID eid;
    const std::string& category = event.getCategory();
    const KXL::KXLEventData* data = event.getData().get();
    // The category string is what justifies each static_cast below, so a category must stay paired
    // with its data type. Null data is excluded first, as the casts are dereferenced at once.
    if (category == KXL::KXLEnvStatusEvent::category && data != nullptr) {
        eid = static_cast<const KXL::KXLEnvStatusEvent*>(data)->eid;
        named = true;
    } else if (category == KXL::KXLEnvConfigEvent::category && data != nullptr) {
        eid = static_cast<const KXL::KXLEnvConfigEvent*>(data)->eid;
        named = true;
    } else if ((category == KXL::KXLResourceAlertData::category ||
                category == KXL::KXLServerGroupAlertData::category) &&
               data != nullptr) {
        eid = static_cast<const KXL::KXLAlertData*>(data)->eid;
        named = true;
    }
    for (const std::string& line : lines) {
        if (named) {
            // An event that should name an environment but carries an invalid EID is dropped, not
            // turned into a global record.
            if (eid.isValid())
                records.push_back(makeEnvEvent(eid, line));
            continue;
        }
        KXCPWatcherEventSP record(new KXCPWatcherEvent);
        record->kind = 0;
        record->data = line;
        records.push_back(record);
    }
    return records;
}

void KXCPWatcher::handleEvent(const KXL::KXLEvent& event) {
    KXCPTimeProfileScope profile("kxcp:kxcpwatcher/handleEvent:");
    // A new cursor starts at the end of the list, so a record queued now would never be read by a
    // later session. Leaving here saves the transformation.
    if (!m_queue.hasCursors()) {
        KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": " << event.getGUID().toString()
                             << ": no cursors found, skip event." << std::endl;
        return;
    }
    std::vector<KXCPWatcherEventSP> records = convertEvent(event);
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": " << event.getGUID().toString() << ": put "
                         << records.size() << " events for " << KXL::KXLEvent::subscriptionName
                         << " subscription into queue." << std::endl;
    for (const KXCPWatcherEventSP& record : records) putEventToQueue(record);
}

// Like handleEvent, but the environments come from the progress data itself: each line is queued
// once per environment, or once as a global record when the list is empty. Two lines for three
// environments make six records, and each of them counts towards the queue limit.
void KXCPWatcher::handleProgress(const KXL::KXLRequestProgressData& progress) {
    KXCPTimeProfileScope profile("kxcp:kxcpwatcher/handleProgress:");
    if (!m_queue.hasCursors()) {
        KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": no cursors found, skip progress data."
                             << std::endl;
        return;
    }
    std::vector<std::string> lines;
    eventRawData(progress, lines);
    for (const std::string& line : lines) {
        if (progress.environments.empty()) {
            KXCPWatcherEventSP record(new KXCPWatcherEvent);
            record->kind = 0;
            record->data = line;
            KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": " << progress.requestID
                                 << ": put generic progress data into queue." << std::endl;
            putEventToQueue(record);
            continue;
        }
        for (const KXL::KXLEID& eid : progress.environments) {
            // A record is made per environment, so that each carries its own EID, parent and type
            // with the same line.
            KXCPWatcherEventSP record = makeEnvEvent(eid, line);
            KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": " << progress.requestID
                                 << ": put progress data into queue for environment "
                                 << eid.toString() << "." << std::endl;
            putEventToQueue(record);
        }
    }
}
