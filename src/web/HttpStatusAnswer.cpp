// A bare status answer (see HttpStatusAnswer.h).
#include "web/HttpStatusAnswer.h"

#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"
#include "web/WebCP.h"

// Writes answers that consist of little more than a status, with no stylesheet involved.
// write_http_status builds the element and steps back out of it; the 413 and 400 writers enter it
// again to add the referrer policy. answer_from_header wraps either writer, passed as a function
// pointer, into a complete reply message for callers that have only the request.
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
        // Leaves the status element. When that element could not be made there is nothing to
        // leave, and only the seekParent below runs, so either way the iterator ends where it
        // started.
        reply->seekParent();
    }
    reply->seekParent();
    if (result != 0) {
        KXCP_ERROR() << "cannot write the status " << code << " into the http response."
                     << std::endl;
    }
    return result;
}

int write_request_too_large(KXL::KXLMessageIterator* reply) {
    if (write_http_status(reply, 413, "413 Request Entity Too Large") != 0 ||
        reply->seekChild(KXL::elem::http_response) != 0)
        return -1;
    // The header belongs inside http_response, which write_http_status has already left; hence the
    // seekChild before this call.
    add_referrer_policy(reply);
    reply->seekParent();
    return 0;
}

int write_bad_request(KXL::KXLMessageIterator* reply) {
    if (write_http_status(reply, 400, "400 Bad Request") != 0 ||
        reply->seekChild(KXL::elem::http_response) != 0)
        return -1;
    add_referrer_policy(reply);
    reply->seekParent();
    return 0;
}

namespace {

// The answer "webcp" gives, made from the request's header, with what
// write puts under its element.
KXL::KXLMessage* answer_from_header(const KXL::KXLMessage& request, int code,
                                    int (*write)(KXL::KXLMessageIterator*)) {
    int type = 0;
    // A request whose type cannot be read, or that wants no reply, gets null without a log entry.
    if (request.getType(type) != 0 || !(type & KXL::KXL_TYPE_WANTS_REPLY))
        return nullptr;
    KXL::auto_destroy<KXL::KXLMessage> reply(request.genReply(kWebOperatorID));
    KXL::KXLIteratorPtr it(reply ? reply->newIterator() : nullptr);
    if (!it || it->seek(KXL::elem::data) != 0 || it->newChild(kWebOperatorID) != 0 ||
        write(it.get()) != 0) {
        KXCP_ERROR() << "cannot make the " << code << " answer to a request from "
                     << request.getOrigin() << std::endl;
        return nullptr;
    }
    // Up to here auto_destroy owns the reply and destroys it on a failed return; release hands it
    // to the caller.
    return reply.release();
}

}  // namespace

KXL::KXLMessage* request_too_large_answer(const KXL::KXLMessage& request) {
    return answer_from_header(request, 413, write_request_too_large);
}

KXL::KXLMessage* bad_request_answer(const KXL::KXLMessage& request) {
    return answer_from_header(request, 400, write_bad_request);
}
