// The request document: what the stylesheets of a web request see of it.
//
// A new message whose root is "http_request" (version "1.0") holding the
// children of the packet's http_request element in order: every section is
// copied as it came, except "post", whose items become "parameter" elements
// with a "name" and a "value" (the value as one literal text node):
//
//   <http_request version="1.0"><env>…</env>
//     <post><parameter><name>a</name><value>x&amp;y</value></parameter></post>
//     <config>…</config></http_request>
//
// The document is always built from the http_request element found below
// the message's root (packet/data/webcp/http_request), never from the
// message's own root, so sections are found at the same place whatever the
// form in which the request arrived. An empty "post" stays an empty element
// and the sections after it are kept. The posted password ("LoginPass") is
// left out: stylesheets, parameters and dumps never see it.
#pragma once

class KXAXML;
struct _xmlNode;

namespace KXL {
class KXLMessageIterator;
}

// The request document of the iterator's message; owned by the caller (end
// it with destroy()). Null for a null iterator, a message without the
// http_request element or a failure (logged).
KXAXML* build_request_document(const KXL::KXLMessageIterator* request);

// The packet's http_request element (packet/data/webcp/http_request, or the
// element the iterator stands on when it is http_request itself); null when
// there is none.
_xmlNode* find_http_request(const KXL::KXLMessageIterator* request);
