// Registers the KXAXML message format under its name "KXAXML" in the
// message vocabulary during static initialisation. The factory is a static
// object; the registration adds a reference of its own, so the vocabulary
// never deletes it, and it is destroyed at process exit.
#include "KXAXML/KXAXML.h"
#include "KXLMessage/KXLMessage.h"

namespace {

KXL::KXLMessageFactory<KXAXML> kxaxml_factory;

struct KXAXMLDeclarer {
    KXAXMLDeclarer() { KXL::registerMsgFactory(kxaxml_factory); }
};

const KXAXMLDeclarer kxaxml_declarer;

}  // namespace
