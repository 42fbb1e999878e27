// A bare status answer (see HttpStatusAnswer.h).
#include "web/HttpStatusAnswer.h"

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLCore/vLog.h"

int write_http_status(KXL::KXLMessageIterator* reply, int code, const std::string& line) {
    if (reply == nullptr || code < 100 || code > 599) {
        KXCP_ERROR() << "no status answer " << code << " can be written." << std::endl;
        return -1;
    }
    if (reply->newChild(KXL::elem::http_response) != 0) {
        KXCP_FAILED("it->newChild");
        return -1;
    }
    int result = 0;
    if (reply->newChild(KXL::elem::status) != 0) {
        result = -1;
    } else {
        if (reply->putValue(code, KXL::elem::code) != 0 ||
            reply->putValue(line, KXL::elem::text) != 0) {
            result = -1;
        }
        reply->seekParent();
    }
    reply->seekParent();
    if (result != 0) {
        KXCP_ERROR() << "cannot write the status " << code << " into the http response."
                     << std::endl;
    }
    return result;
}
