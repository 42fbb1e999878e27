// Master::Status: the agent configuration as an event.
//
// The agent-link operator sends a configuration notice whenever the link to
// the agent comes up (the agent's configuration under the data element) or
// goes down (an empty data element). Master::Status::Event is one such
// notice read: the configuration it carried, or none. The notices are
// subscribed to like any agent event (KXL::KXLSubscriber over this type,
// under Event::subscriptionName) and each becomes exactly one dispatch to
// the KXL::KXLReceiver<Event>s of the subscriber's dispatcher:
//
//   - a notice with a readable configuration: an event holding it;
//   - a notice whose configuration is missing or unreadable: an event
//     holding none (not logged);
//   - a notice without a data element: no dispatch.
//
// The event owns its configuration (std::unique_ptr) and is handed to the
// receivers as a const reference, so no receiver can take the configuration
// away from the receivers after it; a receiver that wants to keep it copies
// it. Events live on the stack for one notice.
//
// Master::Status::Receiver<T> is the base of a receiver that follows the
// agent's configuration (the environment-cache maintainer's): it stores each
// configuration in the application object and calls the two hooks that T
// supplies: T::startReplication(const KXL::KXLConfiguration&) on the first
// configuration after start or after a withdrawal, and
// T::withdrawConfiguration() when a notice brings none.
#pragma once

#include <memory>
#include <string>

#include "KXLCore/KXLConfiguration.h"
#include "KXLEvents/KXLDispatcher.h"
#include "KXLEvents/KXLEventMessage.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLWriterBase.h"

class KXCPApplicationPrototype;

namespace Master {
namespace Status {

class Event {
public:
    // The name the notices are addressed to: KXL::KXLConfiguration's.
    static const std::string subscriptionName;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Event(Event&&) = default;
    Event& operator=(Event&&) = default;

    // Takes the configuration (null: none), deleting the one held before
    // unless it is the same object.
    void setConfiguration(std::unique_ptr<KXL::KXLConfiguration> configuration) {
        if (configuration.get() == this->configuration.get()) {
            configuration.release();
            return;
        }
        this->configuration = std::move(configuration);
    }

    // The configuration read from the notice; null when it had none.
    std::unique_ptr<KXL::KXLConfiguration> configuration;

    // Reads a notice's data element: the configuration from its child
    // KXL::KXLConfiguration::eventTag when that child exists and reads;
    // otherwise the event is left as it was. Always 0.
    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, Event& event) const;
    };
    // Writes the configuration at the current element; 0 without one.
    struct Writer : KXL::KXLWriterBase {
        int operator()(KXL::KXLMessageIterator& it, const Event& event) const;
    };
};

// One notice to (at most) one dispatch; 1 when the event was dispatched,
// 0 when the notice had no data element.
int dispatchNotice(const KXL::KXLMessage& notice, KXL::KXLDispatcher<Event>& dispatcher);

template <class T, class Application = KXCPApplicationPrototype>
class Receiver : public KXL::KXLReceiver<Event> {
public:
    void handleEvent(const Event& event) final { handleEvent(event.configuration); }

    // The configuration of one notice (null when it brought none).
    virtual void handleEvent(const std::unique_ptr<KXL::KXLConfiguration>& configuration) {
        bool wasConfigured = m_configured;
        m_configured = false;
        if (!configuration) {
            Application::instance()->setAgentConfiguration(KXL::KXLConfiguration());
            static_cast<T&>(*this).withdrawConfiguration();
            return;
        }
        Application::instance()->setAgentConfiguration(*configuration);
        m_configured = true;
        if (!wasConfigured) {
            static_cast<T&>(*this).startReplication(*configuration);
        }
    }

    // True after a configuration, until a notice brings none.
    bool isConfigured() const { return m_configured; }

private:
    bool m_configured = false;
};

}  // namespace Status
}  // namespace Master

namespace KXL {

// The subscriber's message reader for configuration notices: one event per
// notice, not one per record.
template <>
struct KXLEventMessageReader<Master::Status::Event> {
    static int dispatch(const KXLMessage& message, KXLDispatcher<Master::Status::Event>& d) {
        return Master::Status::dispatchNotice(message, d);
    }
};

}  // namespace KXL
