// What the paged-query functions (qy:xchg-sql, qy:xchg-sql-old and the
// browse rows of the "/xsl/cp/browse" namespace) share: one exchange with a
// pager operator of the agent, and small readers of the answer's tree.
//
// Answers are read as libxml2 trees: the answer message hands over its
// document, and the functions walk it by element name (names of the agent's
// vocabulary come from its element IDs, tag()).
#pragma once

#include <memory>
#include <string>

#include <libxml/tree.h>

#include "KXAXML/XmlTree.h"

class TransformationManager;

namespace KXL {
class KXLMessage;
}

// The tag name of an element ID of the agent's vocabulary.
std::string tag(int id);

// A new request packet of the operator for target (genPacket with
// "0" and the protocol version) as a document the caller fills, or null
// (logged). The root holds "data".
KXL::KXLMessage* new_pager_packet(TransformationManager* op, const char* target);
// The packet's document (the message stays the caller's); null when it is
// not one of our XML messages.
xmlDoc* packet_doc(KXL::KXLMessage* message);

// Sends request (taken) through the operator's agent access and waits for
// the answer; its document, or null when the exchange failed.
XmlDocPtr exchange(TransformationManager* op, KXL::KXLMessage* request);

// The next element sibling of node named name (null when none, or when
// node is null); child_element (XmlTree.h) finds the first child.
xmlNode* next_named(const xmlNode* node, const std::string& name);
// The element at a path of names separated by "/" below the document's root
// element ("data/pager2"); null when a step is missing.
xmlNode* find_path(xmlDoc* doc, const std::string& path);
// A child element with the given text (none when text is empty).
xmlNode* add_text_child(xmlNode* parent, const std::string& name, const std::string& text);

// The value of a Base64 text as text XML can hold; false when the text is
// not Base64.
bool decode_value(const std::string& base64, std::string& value);
// Whether name may be an element name of a document without namespaces.
bool is_element_name(const std::string& name);
