// Event subscriptions that keep themselves alive.
//
// The agent publishes events by name. KXLSubscriber<T> holds the
// subscription of one event type T (named T::subscriptionName) for one
// target environment: start() takes an asynchronous connection from the
// access provider, routes the messages addressed to the name on that
// connection to the subscriber (the connection's subscribe) and asks for
// the subscription with a subscription request (newSubscriptionRequest).
// A link routes a name to one handler, so a link carries one subscriber per
// name. How the request travels through the director to the agent:
// docs/bus.md, "Event subscriptions".
// Every event message is read into T records (KXLEventMessageReader<T>,
// KXLEventMessage.h) and each record goes to the receivers registered with
// the subscriber's dispatcher, in priority order.
//
// States (the connection held, and the stopped flag):
//   created / stopped  no connection, stopped;
//   subscribed         a connection, not stopped: the request is out or was
//                      accepted;
//   waiting            no connection, a restart timer pending;
//   dead               no connection, no timer: a restart failed, or there
//                      was no access to schedule one with; start() again.
// A refused subscription is never taken for a live one: when the
// connection or the request is refused at once start() answers -1, and
// when the request's answer is an error the connection is dropped; in both
// cases nothing stays held, so a later start() tries again.
//
// When the subscription breaks (the link ends: abort(code); or the agent
// ends it with an error addressed to the name, such as 410 "subscription
// ended", which ends it with that code) every receiver hears
// handleEventLoss(target) and the subscriber subscribes again: at once the
// first time after an event message arrived, otherwise after a delay of
// twice the time since the previous failure, at least 1 and at most 30
// seconds (subscriberRestartDelay). An agent that accepts and drops at once
// therefore costs one immediate restart, then one attempt a second at most.
// Any event message clears the record of failures.
//
// KXLLoggedEventSubscriber<T> reads the messages as generic records
// (KXLEvent) and hands them to a logged-event dispatcher, whose T receivers
// get the T data; a loss reaches the generic receivers first.
//
// Ownership: users hold subscribers by intrusive_ptr; while subscribed the
// connection holds the subscriber (as its task handler) and the subscriber
// the connection, a cycle that stop() and the end of the subscription
// break. A pending restart timer holds its subscriber until it has fired.
// The clock the delays are measured with can be replaced (setClock) so
// that the back-off can be tested without waiting.
//
// Everything runs on the thread of the event loop. The lock guards the
// state in start and stop; handle and abort take none. Calls that arrive
// while start() is inside the connection (an answer or a broken link
// delivered at once) are noted and settled by start() itself, so the
// non-recursive lock is never taken twice.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLRequestHandler.h"
#include "KXLControl/KXLTaskHandler.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLLock.h"
#include "KXLEvents/KXLDispatcher.h"
#include "KXLEvents/KXLEventMessage.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLLoggedEventDispatcher.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"

namespace KXL {

// Bounds of the restart delay, in seconds.
constexpr int kSubscriberMinRestartDelay = 1;
constexpr int kSubscriberMaxRestartDelay = 30;

// The delay before a restart after a failure at `now` when the previous one
// was at `lastFailure`: twice the time between them, within the bounds.
int subscriberRestartDelay(time_t now, time_t lastFailure);

// A new subscription request for the event name: a system message without
// target, type flag 2 (an answer is wanted), /data/system/subscribe/name
// (1307/1044/1428/1026), the same form in which the agent takes
// subscriptions. Null (and an error record) on failure; the caller owns it.
KXLMessage* newSubscriptionRequest(const std::string& name);

// True when the message's data part holds an error (1396); its code (1405)
// and text (1224) are read into error (code 0 when it has no readable
// code).
bool readMessageError(const KXLMessage& message, KXLRequestErrorData& error);

class KXLSubscriberBase : public virtual KXLRefCounter {
public:
    typedef std::function<time_t()> Clock;

    // The subscriber starts stopped and unsubscribed. ownConnection: open a
    // connection of its own instead of the access's shared one;
    // connectivity (may be null) is copied.
    KXLSubscriberBase(const KXLEID& target, const KXLAccessProviderSP& provider, bool ownConnection,
                      const KXLConnectivityInfo* connectivity);
    ~KXLSubscriberBase() override;

    KXLSubscriberBase(const KXLSubscriberBase&) = delete;
    KXLSubscriberBase& operator=(const KXLSubscriberBase&) = delete;

    // Subscribes; 0 on success or when subscribed already, -1 when there is
    // no access or connection or the subscription was refused at once.
    virtual int start() = 0;
    // Cancels the subscription; the subscriber can be started again.
    virtual void stop() = 0;

    // The common body of start() (restart false) and of the restarts.
    int startInternal(bool restart);

    const KXLEID& getTarget() const { return m_target; }
    const KXLAccessProviderSP& getProvider() const { return m_provider; }
    const KXLConnectivityInfo& getConnectivity() const { return m_connectivity; }
    bool isStopped() const { return m_stopped; }
    // True while a connection carries the subscription (or its request).
    bool isSubscribed() const { return static_cast<bool>(m_connection); }
    // The time of the last failure; 0 when none since the last event message.
    time_t getLastFailure() const { return m_lastFailure; }
    // Replaces the clock (time(NULL) by default); an empty one restores it.
    void setClock(Clock clock);

protected:
    // The name subscribed to.
    virtual const std::string& subscriptionName() const = 0;
    // This subscriber as the connection's task handler.
    virtual KXLTaskHandlerSP eventHandler() = 0;
    // Tells the receivers that events of the target may have been lost.
    virtual void reportLoss() = 0;
    // A restart timer due in delay seconds.
    virtual KXLTimeoutHandlerSP newRestartTimer(int delay) = 0;
    // The subscription ended without stop(): the task handler's abort.
    virtual void abortSubscription(int code) = 0;

    // The bodies of the task handler's operations.
    void stopSubscription();
    // The start of handle(): false when the message is an error addressed
    // to the name (the subscription has then ended and been handled);
    // otherwise the failure record is cleared and the message is read.
    bool acceptEventMessage(const KXLMessage& message);
    // The back-off (see the file comment).
    void subscriptionBroken(int code);

private:
    friend class KXLSubscriptionAnswer;

    time_t now() const;
    KXLAsyncConnectionSP openConnection();
    // Subscribes on the connection and sends the request; 0 or -1.
    int subscribeOn(const KXLAsyncConnectionSP& connection);
    // Withdraws the subscription from a connection that no longer carries
    // it (the route, the pending request, an own connection itself).
    void release(const KXLAsyncConnectionSP& connection, const std::string& requestID);
    // The answer to the request sent on connection.
    void subscriptionAnswered(const KXLAsyncConnectionSP& connection,
                              const KXLRequestErrorData* refusal);
    // The agent ended the subscription with an error addressed to the name.
    void subscriptionEnded(const KXLRequestErrorData& error);

    KXLEID m_target;
    KXLAccessProviderSP m_provider;
    bool m_ownConnection;
    bool m_stopped;
    KXLLock m_lock;
    time_t m_lastFailure;
    KXLAsyncConnectionSP m_connection;
    KXLConnectivityInfo m_connectivity;
    std::string m_requestID;  // the subscription request pending on m_connection
    Clock m_clock;
    // Set while startInternal is inside the connection; what happens then
    // is noted in m_interrupted for startInternal to settle.
    bool m_starting;
    bool m_interrupted;
};

typedef boost::intrusive_ptr<KXLSubscriberBase> KXLSubscriberBaseSP;

template <class T>
class KXLSubscriber : public KXLSubscriberBase,
                      public KXLTaskHandlerPrototype,
                      public virtual KXLDispatcher<T> {
public:
    // Restarts its subscriber once it is due.
    class RestartTimeoutHandlerPrototype : public KXLTimeoutHandlerPrototype {
    public:
        RestartTimeoutHandlerPrototype(int delay, const boost::intrusive_ptr<KXLSubscriber>& s)
            : m_subscriber(s) {
            set(delay, 0);
        }
        void timeoutEvent(long now, unsigned int extra) override {
            (void)now;
            (void)extra;
            boost::intrusive_ptr<KXLSubscriber> subscriber;
            subscriber.swap(m_subscriber);
            if (subscriber) {
                subscriber->startInternal(true);
            }
        }

    private:
        boost::intrusive_ptr<KXLSubscriber> m_subscriber;
    };

    KXLSubscriber(const KXLEID& target, const KXLAccessProviderSP& provider, bool ownConnection,
                  const KXLConnectivityInfo* connectivity)
        : KXLSubscriberBase(target, provider, ownConnection, connectivity) {}
    ~KXLSubscriber() override = default;

    int start() override { return startInternal(false); }
    void stop() override { stopSubscription(); }

    // One message of the subscription; the subscriber destroys it.
    void handle(KXLMessage* message) override {
        auto_destroy<KXLMessage> owned(message);
        if (message != nullptr && acceptEventMessage(*message)) {
            readEvents(*message);
        }
    }

    // The subscription ended without stop(); the code is only passed on.
    void abort(int code) override { subscriptionBroken(code); }

protected:
    // The records of one event message to the receivers.
    virtual void readEvents(const KXLMessage& message) {
        KXLEventMessageReader<T>::dispatch(message, *this);
    }

    const std::string& subscriptionName() const override { return T::subscriptionName; }
    KXLTaskHandlerSP eventHandler() override { return KXLTaskHandlerSP(this); }
    void reportLoss() override { KXLDispatcher<T>::handleEventLoss(getTarget()); }
    KXLTimeoutHandlerSP newRestartTimer(int delay) override {
        return KXLTimeoutHandlerSP(
            new RestartTimeoutHandlerPrototype(delay, boost::intrusive_ptr<KXLSubscriber>(this)));
    }
    void abortSubscription(int code) override { abort(code); }
};

template <class T>
class KXLLoggedEventSubscriber : public KXLSubscriber<T>, public KXLLoggedEventDispatcher<T> {
public:
    // Receivers of either list, and the logged dispatch.
    using KXLLoggedEventDispatcher<T>::subscribe;
    using KXLLoggedEventDispatcher<T>::getSubscribers;
    using KXLLoggedEventDispatcher<T>::handleEvent;
    using KXLLoggedEventDispatcher<T>::handleEventLoss;

    KXLLoggedEventSubscriber(const KXLEID& target, const KXLAccessProviderSP& provider,
                             bool ownConnection, const KXLConnectivityInfo* connectivity)
        : KXLSubscriber<T>(target, provider, ownConnection, connectivity) {}
    ~KXLLoggedEventSubscriber() override = default;

protected:
    // The generic records to the logged dispatcher.
    void readEvents(const KXLMessage& message) override { dispatchLoggedEvents<T>(message, *this); }
    // The generic receivers first, then the T receivers.
    void reportLoss() override { KXLLoggedEventDispatcher<T>::handleEventLoss(this->getTarget()); }
};

}  // namespace KXL
