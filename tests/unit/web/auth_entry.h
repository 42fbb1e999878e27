// Test helper: one "auth" entry of an access section read into an
// AuthMethodConfig, as the webcp operator reads its configuration.
#pragma once

#include <memory>
#include <string>

#include "web/AuthMethod.h"
#include "KXAXML/KXAXML.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace test_support {

// AuthMethodConfig::init's result for the entry's text; -100 when the text
// does not parse.
inline int read_auth_entry(const std::string& entry, AuthMethodConfig& config) {
    KXAXML message;
    if (message.parse(entry.c_str()) != 0)
        return -100;
    KXL::KXLIteratorPtr it(message.newIterator());
    return config.init(it.get());
}

}  // namespace test_support
