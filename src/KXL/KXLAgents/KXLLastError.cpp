// The last failure of an agent request (see KXLLastError.h).
#include "KXLAgents/KXLLastError.h"

namespace KXL {

namespace {

// Keeps one failure record per thread and words the request agents' own failure codes. Each setter
// replaces code and text together, so nothing of an earlier failure is left beside a new one.
thread_local KXLRequestErrorData t_lastError;

}  // namespace

// The reference shows the live record: copy it if it must outlast another request on this thread.
const KXLRequestErrorData& getLastErrorData() {
    return t_lastError;
}

void setLastErrorData(const KXLRequestErrorData& error) {
    t_lastError = error;
}

void setLastErrorData(int code, const std::string& text) {
    t_lastError = KXLRequestErrorData(code, text);
}

void clearLastErrorData() {
    t_lastError = KXLRequestErrorData();
}

// KXL_REQUEST_TIMEOUT with "servconn" gives "request to servconn timed out"; with an empty target
// the name becomes KXAgent.
std::string requestFailureText(int code, const std::string& target) {
    const std::string name = target.empty() ? std::string("KXAgent") : target;
    switch (code) {
        case KXL_REQUEST_NOT_SENT:
            return "cannot send request to " + name;
        case KXL_REQUEST_TIMEOUT:
            return "request to " + name + " timed out";
        case KXL_REQUEST_CANCELLED:
            return "request to " + name + " was cancelled";
        case KXL_REQUEST_DISCONNECTED:
            return "connection to KXAgent is lost";
        case KXL_REQUEST_BROKEN:
            return "connection to KXAgent was broken";
        case KXL_REQUEST_BAD_REPLY:
            return "invalid reply from " + name;
        default:
            return "request to " + name + " failed";
    }
}

}  // namespace KXL
