// KXL::KXLBinary: the framework's "binary" message protocol. This program
// has one wire form (XML text + one NUL byte), so the binary protocol is
// the KXAXML format itself: setDefaultProtocol(typeid(KXL::KXLBinary))
// selects the KXAXML factory, and a KXLBinary is a KXAXML in every respect
// (same format name, same factory). The name is the framework's, but the
// alias lives with the message class: the framework knows no format.
#ifndef KXAXML_KXLBINARY_H
#define KXAXML_KXLBINARY_H

#include "KXAXML/KXAXML.h"

namespace KXL {

typedef ::KXAXML KXLBinary;

}  // namespace KXL

#endif  // KXAXML_KXLBINARY_H
