// Event subscriptions (see KXLSubscriber.h): the state machine that every
// event type shares, the restart delay, the subscription request and the
// handler of its answer.
#include "KXLEvents/KXLSubscriber.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

time_t system_clock_now() {
    return ::time(nullptr);
}

}  // namespace

int subscriberRestartDelay(time_t now, time_t lastFailure) {
    // In 64 bits: a clock that jumps cannot overflow the doubling.
    const std::int64_t delay =
        (static_cast<std::int64_t>(now) - static_cast<std::int64_t>(lastFailure)) * 2;
    if (delay < kSubscriberMinRestartDelay)
        return kSubscriberMinRestartDelay;
    if (delay > kSubscriberMaxRestartDelay)
        return kSubscriberMaxRestartDelay;
    return static_cast<int>(delay);
}

KXLMessage* newSubscriptionRequest(const std::string& name) {
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    auto_destroy<KXLMessage> message(factory ? factory->createNew() : nullptr);
    if (!message || message->create("packet") != 0 || message->setType(KXL_TYPE_WANTS_REPLY) != 0 ||
        message->setVersion(KXL_PROTOCOL_VERSION) != 0) {
        KXCP_ERROR() << "cannot build the subscription request for " << name << std::endl;
        return nullptr;
    }
    KXLIteratorPtr it(message->newIterator());
    if (!it || it->newChild(elem::data) != 0 || it->newChild(elem::system) != 0 ||
        it->newChild(elem::subscribe) != 0 || it->newChild(elem::name) != 0 ||
        it->putValue(name, std::string()) != 0) {
        KXCP_ERROR() << "cannot build the subscription request for " << name << std::endl;
        return nullptr;
    }
    it.reset();
    return message.release();
}

bool readMessageError(const KXLMessage& message, KXLRequestErrorData& error) {
    KXLIteratorPtr it(message.newIterator());
    if (!it || it->seek(elem::data) != 0 || it->seekChild(elem::error) != 0)
        return false;
    error.code = 0;
    error.text.clear();
    if (it->getValue(error.code, elem::code) != 0)
        error.code = 0;
    it->getValue(error.text, elem::text);
    return true;
}

// The task of one subscription request: its answer says whether the
// subscription was taken. It holds the subscriber until the answer has come
// or the request has been forgotten (the link ended, the subscriber
// stopped).
class KXLSubscriptionAnswer : public KXLTaskHandlerPrototype {
public:
    KXLSubscriptionAnswer(KXLSubscriberBase* subscriber, const KXLAsyncConnectionSP& connection,
                          const std::string& id)
        : m_subscriber(subscriber), m_connection(connection), m_id(id) {}

    void handle(KXLMessage* message) override {
        auto_destroy<KXLMessage> owned(message);
        if (message == nullptr || !m_subscriber)
            return;
        int type = 0;
        if (message->getType(type) == 0 && (type & (KXL_TYPE_REQUEST | KXL_TYPE_PROGRESS)) != 0)
            return;  // not the answer: keep waiting
        KXLSubscriberBaseSP subscriber;
        KXLAsyncConnectionSP connection;
        subscriber.swap(m_subscriber);
        connection.swap(m_connection);
        connection->forgetMsg(m_id, 0);
        KXLRequestErrorData refusal;
        const bool refused = readMessageError(*message, refusal);
        owned.reset();
        subscriber->subscriptionAnswered(connection, refused ? &refusal : nullptr);
    }

    // The request was forgotten without an answer: whoever forgot it deals
    // with the subscription.
    void abort(int code) override {
        (void)code;
        m_subscriber.reset();
        m_connection.reset();
    }

private:
    KXLSubscriberBaseSP m_subscriber;
    KXLAsyncConnectionSP m_connection;
    std::string m_id;
};

// --- KXLSubscriberBase ---------------------------------------------------------------------

KXLSubscriberBase::KXLSubscriberBase(const KXLEID& target, const KXLAccessProviderSP& provider,
                                     bool ownConnection, const KXLConnectivityInfo* connectivity)
    : m_target(target),
      m_provider(provider),
      m_ownConnection(ownConnection),
      m_stopped(true),
      m_lastFailure(0),
      m_clock(system_clock_now),
      m_starting(false),
      m_interrupted(false) {
    if (connectivity != nullptr)
        m_connectivity = *connectivity;
}

KXLSubscriberBase::~KXLSubscriberBase() = default;

void KXLSubscriberBase::setClock(Clock clock) {
    m_clock = clock ? std::move(clock) : Clock(system_clock_now);
}

time_t KXLSubscriberBase::now() const {
    return m_clock();
}

int KXLSubscriberBase::startInternal(bool restart) {
    KXLGuard guard(m_lock);
    if (!restart)
        m_stopped = false;
    if (m_connection || m_stopped)
        return 0;
    if (!m_provider || !m_provider->getAccess())
        return -1;
    m_connection = openConnection();
    if (!m_connection)
        return -1;
    const KXLAsyncConnectionSP connection = m_connection;
    m_starting = true;
    m_interrupted = false;
    int rc = subscribeOn(connection);
    m_starting = false;
    if (rc == 0 && !m_interrupted)
        return 0;
    // Refused, or ended before it began: nothing is live, so nothing stays
    // held and the next start() tries again.
    std::string requestID;
    requestID.swap(m_requestID);
    m_connection.reset();
    release(connection, requestID);
    return -1;
}

KXLAsyncConnectionSP KXLSubscriberBase::openConnection() {
    // The access is asked again: the first answer only said there is one.
    KXLAccessSP access = m_provider->getAccess();
    if (!access)
        return KXLAsyncConnectionSP();
    // The framework's access connects an own connection where it is
    // configured to; the connectivity record is kept for the users.
    return m_ownConnection ? access->newAsyncConnection() : access->getAsyncConnection();
}

int KXLSubscriberBase::subscribeOn(const KXLAsyncConnectionSP& connection) {
    if (connection->subscribe(subscriptionName(), eventHandler()) != 0)
        return -1;
    KXLMessage* request = newSubscriptionRequest(subscriptionName());
    if (request == nullptr)
        return -1;
    // The ID is chosen here: an answer may arrive before post() returns.
    std::string id = generateID();
    boost::intrusive_ptr<KXLSubscriptionAnswer> answer(
        new KXLSubscriptionAnswer(this, connection, id));
    m_requestID = id;
    if (connection->post(request, answer, &id) != 0) {
        answer->abort(0);
        return -1;
    }
    return 0;
}

void KXLSubscriberBase::release(const KXLAsyncConnectionSP& connection,
                                const std::string& requestID) {
    if (!requestID.empty())
        connection->forgetMsg(requestID, 0);
    connection->unsubscribe(subscriptionName());
    if (m_ownConnection)
        connection->close();
}

void KXLSubscriberBase::stopSubscription() {
    KXLAsyncConnectionSP connection;
    std::string requestID;
    {
        KXLGuard guard(m_lock);
        m_stopped = true;
        if (!m_connection)
            return;
        connection.swap(m_connection);
        requestID.swap(m_requestID);
    }
    release(connection, requestID);
}

void KXLSubscriberBase::subscriptionAnswered(const KXLAsyncConnectionSP& connection,
                                             const KXLRequestErrorData* refusal) {
    if (connection != m_connection)
        return;  // an answer for a connection given up already
    if (refusal == nullptr) {
        m_requestID.clear();
        return;
    }
    KXCP_ERROR() << "subscription to " << subscriptionName()
                 << " has been refused: " << refusal->code << " " << refusal->text << std::endl;
    if (m_starting) {
        m_interrupted = true;  // answered at once: startInternal settles it
        return;
    }
    KXLAsyncConnectionSP dropped;
    {
        KXLGuard guard(m_lock);
        dropped.swap(m_connection);
        m_requestID.clear();
    }
    release(dropped, std::string());
}

bool KXLSubscriberBase::acceptEventMessage(const KXLMessage& message) {
    KXLRequestErrorData error;
    if (readMessageError(message, error)) {
        subscriptionEnded(error);
        return false;
    }
    m_lastFailure = 0;
    return true;
}

void KXLSubscriberBase::subscriptionEnded(const KXLRequestErrorData& error) {
    KXL_TRACE(1) << "subscription to " << subscriptionName()
                 << " has been ended by the agent: " << error.code << " " << error.text
                 << std::endl;
    if (m_starting) {
        m_interrupted = true;
        return;
    }
    if (!m_connection)
        return;  // nothing is subscribed: a late notice
    // The link itself goes on: take the subscription off it before the
    // back-off subscribes again.
    KXLAsyncConnectionSP connection;
    std::string requestID;
    connection.swap(m_connection);
    requestID.swap(m_requestID);
    release(connection, requestID);
    abortSubscription(error.code);
}

void KXLSubscriberBase::subscriptionBroken(int code) {
    (void)code;
    if (m_starting) {
        m_interrupted = true;
        return;
    }
    m_connection.reset();
    m_requestID.clear();
    reportLoss();
    const time_t current = now();
    if (m_lastFailure == 0) {
        m_lastFailure = current;
        startInternal(true);
        return;
    }
    const int delay = subscriberRestartDelay(current, m_lastFailure);
    m_lastFailure = current;
    if (!m_provider)
        return;
    KXLAccessSP access = m_provider->getAccess();
    if (!access)
        return;
    access->addTimeoutHandler(newRestartTimer(delay));
}

}  // namespace KXL
