// Info and progress records.
//
// KXLInfo is a message with a name, a flag and named parameters, each itself
// an info record (a task's operands, for instance). KXLEnvInfo is an info
// record that describes an environment. KXLRequestProgressData is the
// progress of a running agent request as the operation log and the event
// watcher see it. KXLEnvStatus is an environment's state and transition
// codes.
//
// In messages an info record is its element with the children "name",
// "message", "flag" (1 or 0) and "parameters" (a list of "parameter" items,
// each an info record). The layout of the progress record is given in
// docs/records.md.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLSessionID.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLInfo {
public:
    using Parameters = std::multimap<std::string, KXLInfo>;

    KXLInfo() = default;
    // Note the order: the message comes first, the name second.
    explicit KXLInfo(const std::string& message, const std::string& name = std::string(),
                     bool flag = false)
        : m_name(name), m_message(message), m_flag(flag) {}
    KXLInfo(const KXLInfo&) = default;
    KXLInfo& operator=(const KXLInfo&) = default;

    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    const std::string& getMessage() const { return m_message; }
    void setMessage(const std::string& message) { m_message = message; }
    // Appends the text to the message, without a separator.
    void addToMessage(const std::string& text) { m_message += text; }
    bool getFlag() const { return m_flag; }
    void setFlag(bool flag) { m_flag = flag; }

    // Adds a copy of the parameter under its own name.
    void addParameter(const KXLInfo& parameter) {
        m_parameters.emplace(parameter.getName(), parameter);
    }
    const Parameters& getParameters() const { return m_parameters; }
    Parameters& getParameters() { return m_parameters; }

    bool operator==(const KXLInfo& other) const {
        return m_name == other.m_name && m_message == other.m_message && m_flag == other.m_flag &&
               m_parameters == other.m_parameters;
    }

    KXL_RECORD_IO(KXLInfo);

private:
    std::string m_name;
    std::string m_message;
    bool m_flag = false;
    Parameters m_parameters;
};

class KXLEnvInfo : public KXLInfo {
public:
    using KXLInfo::KXLInfo;
    KXLEnvInfo() = default;
    explicit KXLEnvInfo(const KXLInfo& info) : KXLInfo(info) {}
};

class KXLRequestProgressData {
public:
    // The name under which the agent publishes progress events, and the
    // element that holds one progress record in an event message.
    static const std::string subscriptionName;
    static constexpr int eventTag = elem::event;

    KXLRequestProgressData() = default;
    // A record whose title is the given text; everything else empty or 0.
    explicit KXLRequestProgressData(const std::string& title) : title(title) {}
    KXLRequestProgressData(const KXLRequestProgressData&) = default;
    KXLRequestProgressData& operator=(const KXLRequestProgressData&) = default;

    std::string requestID;      // the operation's ID
    std::string title;          // the constructor's text
    KXLInfo info;               // message and operands
    std::string operation;      // e.g. "xslt.<name>"
    std::int32_t progress = 0;  // first number
    std::int32_t status = 0;    // second number
    std::int32_t code = 0;      // third number
    KXLEIDList environments;    // the environments the operation works on
    KXLSessionID sessionID;     // the session that started it
    std::int32_t startTime = 0;
    std::int32_t updateTime = 0;
    std::int32_t priority = 0;
    std::int32_t flags = 0;

    // The record as one line of text, for log records.
    std::string toString() const;
    bool operator==(const KXLRequestProgressData& other) const;

    KXL_RECORD_IO(KXLRequestProgressData);
};

class KXLEnvStatus {
public:
    KXLEnvStatus() = default;
    KXLEnvStatus(std::int32_t state, std::int32_t transition)
        : m_state(state), m_transition(transition) {}

    std::int32_t getState() const { return m_state; }
    std::int32_t getTransition() const { return m_transition; }
    bool isRunning() const { return m_state == 6; }
    bool isAbsent() const { return m_state == 1 && m_transition == 0; }
    bool operator==(const KXLEnvStatus&) const = default;

    KXL_RECORD_IO(KXLEnvStatus);

private:
    std::int32_t m_state = 1;
    std::int32_t m_transition = 0;
};

}  // namespace KXL
