// KXLTaskHandlerPrototype: what a pipe calls for the messages of one task.
//
// A task is a request posted on a pipe (its replies arrive by message ID), a
// subscription (its messages arrive by target name), or a pipe's default
// handler (everything else). The pipe calls handle() once per message, and
// the handler decides what becomes of the message (it owns it from then on);
// abort() is called when the task ends without a message: the link broke
// (-4), the request timed out or was forgotten with a code, the greeting
// never came. Handlers are reference-counted and held by the pipe for as
// long as the task lasts.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "KXLCore/KXLRefCounter.h"

namespace KXL {

class KXLMessage;

// Codes a pipe passes to abort().
enum KXLTaskAbortCode : int {
    KXL_ABORT_TIMEOUT = -20,  // the request ran past its time limit
    KXL_ABORT_BROKEN = -4,    // the link broke while the task was open
};

class KXLTaskHandlerPrototype : public virtual KXLRefCounter {
public:
    KXLTaskHandlerPrototype() = default;
    ~KXLTaskHandlerPrototype() override = default;

    // A message for this task; the handler owns it (may be null).
    virtual void handle(KXLMessage* message) = 0;
    // The task ended without a message; code says why.
    virtual void abort(int code) = 0;
    // The posted request has been written out completely.
    virtual void writeFinished() {}
    // Raw reads are not used: always 1.
    virtual int readFinished(char* buffer, int length, int* used) {
        (void)buffer;
        (void)length;
        (void)used;
        return 1;
    }
};

typedef boost::intrusive_ptr<KXLTaskHandlerPrototype> KXLTaskHandlerSP;

}  // namespace KXL
