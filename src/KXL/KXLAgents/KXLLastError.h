// The last failure of an agent request, and the request agents' own codes.
//
// Every request agent operation answers 0 or a non-zero code; the code and a
// text of the last failure are kept here and read with getLastErrorData()
// (callers use them for their own messages and to tell causes apart). A
// request that succeeds clears the record to (0, ""), so a stale text never
// outlives the next success.
//
// Codes:
//   > 0 or any code carried in an agent's error reply: the agent's own code
//        and text, unchanged (element 1396 with 1405 and 1224);
//   -1  the request could not be built or handed to the transport (no
//       access, not connected, refused by the link, bad arguments);
//   -2  no reply within the request's time limit;
//   -3  the request was cancelled;
//   -4  the link to the agent ended while the reply was awaited;
//   -5  the link broke in another way;
//   -6  the reply cannot be understood (malformed error reply, broken chunk
//       sequence, no data part).
// A reader that refuses a well-formed reply reports its own result code.
//
// The record is per thread; the program uses one thread per process.
#pragma once

#include <string>

#include "KXLControl/KXLRequestHandler.h"

namespace KXL {

enum KXLRequestFailure : int {
    KXL_REQUEST_NOT_SENT = -1,
    KXL_REQUEST_BAD_REPLY = -6,
};

// The last failure (code 0 and an empty text after a success).
const KXLRequestErrorData& getLastErrorData();
void setLastErrorData(const KXLRequestErrorData& error);
void setLastErrorData(int code, const std::string& text);
void clearLastErrorData();

// The texts of the agents' own failures; `target` names the operator the
// request was for ("KXAgent" when it names none).
std::string requestFailureText(int code, const std::string& target);

}  // namespace KXL
