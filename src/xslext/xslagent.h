// What the extension functions that serve a request share: the web operator
// of the current transformation, the bound of every wait for the agent,
// agent packets built from stylesheet nodes, and values shown in records.
//
// Waits. A function that waits for the agent waits at most the time-out the
// stylesheet gave, else the request's time-out limit, else the operator's
// "request_timeout", else kDefaultWaitSeconds: a silent agent ends the call
// with its failure result instead of holding the worker for ever.
//
// Records. Trace records show session values, trees and environment
// descriptions; xslLogValue masks what a record must never show (values of
// secret names, and secrets inside text: tokens, tickets, passwords) and
// cuts long values to kLogValueBytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <libxml/tree.h>

#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

class TransformationManager;
class WebRequestOperator;
class XPathArgumentReader;

// The web operator running the current transformation. Null without a
// current transformation (no report), and null after "cannot get WebCP in
// operator->" on the error stream when the operator is not the web operator.
WebRequestOperator* xslWebCP();

// Seconds one wait for the agent may take (see the file comment); given <= 0
// means none given.
constexpr int kDefaultWaitSeconds = 30;
int xslWaitSeconds(const TransformationManager* op, int given);

// The value of a named thing as a record may show it: "***" for a secret
// name, secrets inside masked, cut after kLogValueBytes.
constexpr std::size_t kLogValueBytes = 2048;
std::string xslLogValue(const std::string& name, const std::string& text);
// A document serialised whole (XML declaration included), for records.
std::string xslDocumentText(xmlDoc* doc);

// A request packet of the current operator (empty target, ID "0", version
// 40500) with an iterator standing on its "data" element. Empty (no
// message) when the operator or the packet is missing.
struct DataPacket {
    // The iterator is declared last: it goes before its message.
    KXL::auto_destroy<KXL::KXLMessage> message;
    KXL::KXLIteratorPtr data;

    explicit operator bool() const { return message && data; }
};

DataPacket new_data_packet();
// new_data_packet with the next argument's nodes serialised under "data"
// (nothing left: "data" stays empty). Empty when the packet cannot be made
// or the argument cannot be read.
DataPacket nodes_to_data_packet(XPathArgumentReader& args);
