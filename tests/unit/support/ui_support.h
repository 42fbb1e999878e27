// What the UI tests share: an operator with a web session of its own, and
// environments as the shared environment cache keeps them (built from a
// configuration element's text and written through the cache's writer).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLEnvConfig.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"

namespace ui_test {

// An operator serving a request that has a session.
struct TestManager : TransformationManager {
    TestManager() { m_session = &session; }
    ~TestManager() override { m_session = nullptr; }
    KXL::KXLMessage* getRequestDocument() override { return nullptr; }
    void set(const std::string& name, const std::string& value) {
        session.getValue(name).setText(value);
    }
    Session session;
};

inline KXL::KXLEID eid_of(const std::string& text) {
    KXL::KXLEID id;
    EXPECT_EQ(id.fromString(text), 0) << text;
    return id;
}

// An environment; config is the content of its "config" element (none at
// all when null), parent "" for none.
inline KXL::KXLEnv environment(const std::string& eid, const std::string& parent, const char* type,
                               int state, int transition, const char* config) {
    KXL::KXLEnvConfig configuration;
    if (config != nullptr) {
        KXAXML message;
        const std::string text = "<config>" + std::string(config) + "</config>";
        EXPECT_EQ(message.parseBuffer(text.c_str(), int(text.size()) + 1), 0) << text;
        KXL::KXLIteratorPtr it(message.newIterator());
        configuration = KXL::KXLEnvConfig(*it);
    }
    KXL::KXLEnv env(eid_of(eid), configuration);
    if (!parent.empty())
        env.setParentEID(eid_of(parent));
    env.setType(type);
    env.setStatus(KXL::KXLEnvStatus(state, transition));
    return env;
}

// The same environment written into the open shared environment cache.
inline void cache_environment(const std::string& eid, const std::string& parent, const char* type,
                              int state, int transition, const char* config) {
    ASSERT_EQ(KXL::envCache()->insert(environment(eid, parent, type, state, transition, config)), 0)
        << eid;
}

}  // namespace ui_test
