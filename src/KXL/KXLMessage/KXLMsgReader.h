// Readers of a whole reply, handed to a request agent with the request.
//
// KXLOKReader accepts a reply that carries the agent's success element
// ("ok", element 1404) below the reader's current element: 0, or 1001 when
// it was built with true; any other reply gives -1.
#pragma once

#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

class KXLMsgReader {
public:
    virtual int read(const KXLMessageIterator& it) = 0;
    virtual ~KXLMsgReader() = default;
};

class KXLOKReader : public KXLMsgReader {
public:
    static constexpr int kOKElement = elem::ok;
    static constexpr int kOKCode = 1001;

    explicit KXLOKReader(bool withCode = false) : m_withCode(withCode) {}

    int read(const KXLMessageIterator& it) override {
        if (it.seek(kOKElement) != 0) {
            return -1;
        }
        return m_withCode ? kOKCode : 0;
    }

private:
    bool m_withCode;
};

}  // namespace KXL
