// Shared pieces of the request-serving extension functions (see the header).
#include "xslext/xslagent.h"

#include <libxml/xmlsave.h>

#include "agent/MessageDump.h"
#include "transform/TransformationManager.h"
#include "transform/WebRequestOperator.h"
#include "xslext/xslext_internal.h"

WebRequestOperator* xslWebCP() {
    if (!xslTransformation)
        return nullptr;
    TransformationManager* op = xslOperator.get();
    if (op == nullptr)
        return nullptr;  // the operator impostor has reported
    auto* webcp = dynamic_cast<WebRequestOperator*>(op);
    if (webcp == nullptr)
        xslErrorStream() << "cannot get WebCP in operator->" << std::endl;
    return webcp;
}

// A value of zero or less counts as not set at each step. With given 0, a time-out limit of 0 and
// a "request_timeout" of 45 the result is 45; with "request_timeout" 0 or absent it is 30.
int xslWaitSeconds(const TransformationManager* op, int given) {
    if (given > 0)
        return given;
    if (op == nullptr)
        return kDefaultWaitSeconds;
    if (op->getTimeoutLimit() > 0)
        return op->getTimeoutLimit();
    auto found = op->getTimeouts().find("request_timeout");
    return found != op->getTimeouts().end() && found->second > 0 ? found->second
                                                                 : kDefaultWaitSeconds;
}

std::string xslLogValue(const std::string& name, const std::string& text) {
    if (is_secret_parameter(name))
        return "***";
    // Masking comes before the cut: a secret split at the limit could leave a piece that
    // mask_secrets no longer recognises. The size reported is that of the masked text, so 5000
    // masked bytes show as 2048 followed by "... (5000 bytes)".
    std::string shown = mask_secrets(text);
    if (shown.size() > kLogValueBytes) {
        const std::size_t total = shown.size();
        shown.resize(kLogValueBytes);
        shown += "... (" + std::to_string(total) + " bytes)";
    }
    return shown;
}

std::string xslDocumentText(xmlDoc* doc) {
    if (doc == nullptr)
        return std::string();
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(doc, &text, &length, "UTF-8");
    // A failed dump leaves text null and gives an empty string, not an exception.
    std::string out(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                    text != nullptr ? static_cast<std::size_t>(length) : 0);
    xmlFree(text);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

DataPacket new_data_packet() {
    DataPacket packet;
    TransformationManager* op = xslOperator.get();
    if (op == nullptr)
        return packet;
    packet.message.reset(op->genPacket(std::string(), 0, "0", 40500));
    if (!packet.message)
        return packet;
    packet.data.reset(packet.message->newIterator());
    if (!packet.data || packet.data->seek("/data") != 0) {
        // The iterator works on the message, so it is dropped first. Clearing both makes the
        // packet test false, which is how callers learn of the failure.
        packet.data.reset();
        packet.message.reset();
    }
    return packet;
}

DataPacket nodes_to_data_packet(XPathArgumentReader& args) {
    DataPacket packet = new_data_packet();
    // The packet is tested first, so when none could be made the argument stays on the XPath
    // stack.
    if (packet && args.remaining() > 0 && args.popNodeSet(*packet.data) != 0) {
        packet.data.reset();
        packet.message.reset();
    }
    return packet;
}
