// The agent's event records.
//
// KXLEvent is a generic event: an ID, the text of its source, a category and
// the specific record (a KXLEventData) that the category names:
//
//   category             data class               names the environment
//   "env_status"         KXLEnvStatusEvent        eid
//   "env_config"         KXLEnvConfigEvent        eid
//   "alert"              KXLAlertData             eid
//   "resource_alert"     KXLResourceAlertData     eid
//   "server_group_alert" KXLServerGroupAlertData  eid
//
// Any other category is read as a generic event without data. A record of a
// known category must carry data of exactly that category, or it is not read
// at all: receivers can rely on the pairing.
//
// The specific records mark their element with their type, so that a reader
// of a base class (KXLReaderDerived over the parser registry) builds the
// right subclass; the parsers of every class here, of KXLEvent itself and of
// KXLRequestProgressData are registered during static initialisation.
// Message layout: KXLEventIDs.h.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "KXLCore/KXLEnvConfig.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLInfo.h"
#include "KXLEvents/KXLEventIDs.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

// The polymorphic base of the specific records.
class KXLEventData {
public:
    // The tag of one record in an event message.
    static constexpr int eventTag = elem::event;

    KXLEventData() = default;
    virtual ~KXLEventData() = default;

    // The category of the record's class.
    virtual const std::string& getCategory() const = 0;
    // Writes the record at the current element, marked with its type.
    virtual int write(KXLMessageIterator& it) const = 0;

protected:
    KXLEventData(const KXLEventData&) = default;
    KXLEventData& operator=(const KXLEventData&) = default;
};

// The record types' writer bases: namespace 292 and the class's type.
template <int TypeID>
using KXLEventWriterBase = KXLTypedWriterBase<kKXLRecordNamespace, TypeID>;

// An alert about an environment. Layout: eid, message.
class KXLAlertData : public KXLEventData {
public:
    static const std::string subscriptionName;
    static const std::string category;

    KXLAlertData() = default;
    KXLAlertData(const KXLAlertData&) = default;
    KXLAlertData& operator=(const KXLAlertData&) = default;

    KXLEID eid;           // the environment the alert is about
    std::string message;  // the alert's text

    const std::string& getCategory() const override { return category; }
    int write(KXLMessageIterator& it) const override;

    struct Writer : KXLEventWriterBase<EventID::kTypeAlert> {
        int operator()(KXLMessageIterator& it, const KXLAlertData& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLAlertData& value) const;
    };
};

// A resource of an environment passed its limit. Layout: the alert's, then
// resource, value.
class KXLResourceAlertData : public KXLAlertData {
public:
    static const std::string category;

    std::string resource;    // the resource's name
    std::int32_t value = 0;  // its measured value

    const std::string& getCategory() const override { return category; }
    int write(KXLMessageIterator& it) const override;

    struct Writer : KXLEventWriterBase<EventID::kTypeResourceAlert> {
        int operator()(KXLMessageIterator& it, const KXLResourceAlertData& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLResourceAlertData& value) const;
    };
};

// An alert of the server group. Layout: the alert's.
class KXLServerGroupAlertData : public KXLAlertData {
public:
    static const std::string category;

    const std::string& getCategory() const override { return category; }
    int write(KXLMessageIterator& it) const override;

    struct Writer : KXLEventWriterBase<EventID::kTypeServerGroupAlert> {
        int operator()(KXLMessageIterator& it, const KXLServerGroupAlertData& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLServerGroupAlertData& value) const;
    };
};

// An environment's configuration changed. Layout: eid, parent, config (the
// configuration element's content).
class KXLEnvConfigEvent : public KXLEventData {
public:
    static const std::string subscriptionName;
    static const std::string category;

    KXLEnvConfigEvent() = default;
    KXLEnvConfigEvent(const KXLEnvConfigEvent&) = default;
    KXLEnvConfigEvent& operator=(const KXLEnvConfigEvent&) = default;

    KXLEID eid;
    KXLEID parent;
    KXLEnvConfig config;

    const std::string& getCategory() const override { return category; }
    int write(KXLMessageIterator& it) const override;

    struct Writer : KXLEventWriterBase<EventID::kTypeEnvConfigEvent> {
        int operator()(KXLMessageIterator& it, const KXLEnvConfigEvent& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLEnvConfigEvent& value) const;
    };
};

// An environment's status changed. Layout: eid, parent (absent for a node),
// status, previous_status (each a status record).
class KXLEnvStatusEvent : public KXLEventData {
public:
    static const std::string subscriptionName;
    static const std::string category;

    // Empty IDs; both statuses (1, 0).
    KXLEnvStatusEvent() = default;
    KXLEnvStatusEvent(const KXLEID& eid, const KXLEID& parent, const KXLEnvStatus& status,
                      const KXLEnvStatus& previousStatus)
        : eid(eid), parent(parent), status(status), previousStatus(previousStatus) {}
    KXLEnvStatusEvent(const KXLEnvStatusEvent&) = default;
    KXLEnvStatusEvent& operator=(const KXLEnvStatusEvent&) = default;

    KXLEID eid;
    KXLEID parent;
    KXLEnvStatus status;
    KXLEnvStatus previousStatus;

    const std::string& getCategory() const override { return category; }
    int write(KXLMessageIterator& it) const override;

    struct Writer : KXLEventWriterBase<EventID::kTypeEnvStatusEvent> {
        int operator()(KXLMessageIterator& it, const KXLEnvStatusEvent& value) const;
    };
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLEnvStatusEvent& value) const;
    };
};

// A generic event. Layout: id (when valid), source (when not empty),
// category, event_data (the specific record, when there is one).
class KXLEvent {
public:
    static const std::string subscriptionName;
    static constexpr int eventTag = elem::event;

    KXLEvent() = default;
    // An event from the named source ("agent" for the agent's events).
    explicit KXLEvent(const std::string& source) : m_source(source) {}

    const KXLGUID& getGUID() const { return m_guid; }
    void setGUID(const KXLGUID& guid) { m_guid = guid; }
    const std::string& getSource() const { return m_source; }
    const std::string& getCategory() const { return m_category; }
    void setCategory(const std::string& category) { m_category = category; }
    const boost::shared_ptr<KXLEventData>& getData() const { return m_data; }
    // Sets the data and takes its category (null: no data, category kept).
    void setData(const boost::shared_ptr<KXLEventData>& data);

    struct Writer : KXLEventWriterBase<EventID::kTypeEvent> {
        int operator()(KXLMessageIterator& it, const KXLEvent& value) const;
    };
    // Reads the whole record or nothing: on failure the event is unchanged.
    // A source missing from the element keeps the event's own.
    struct Reader {
        int operator()(const KXLMessageIterator& it, KXLEvent& value) const;
    };

private:
    KXLGUID m_guid;
    std::string m_source;
    std::string m_category;
    boost::shared_ptr<KXLEventData> m_data;
};

// The type name ("namespaceURI:localName") that a writer with this record
// type marks an element with; empty when the vocabulary has no name for it.
std::string eventTypeName(int typeID);

}  // namespace KXL
