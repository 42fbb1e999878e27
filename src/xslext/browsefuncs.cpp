// Browse rows: a page of records from a pager operator as UI markup.
//
// browse:pager2-get-rows(request, columns) and browse:pager-get-rows(...)
// send the request message the stylesheet built (to "pager2" or "pager")
// and answer
//
//     <ui:browse-rows count=".." total="..">
//       <ui:row><name>web1</name><state>6</state></ui:row> ...
//     </ui:browse-rows>
//
// with one element per column node (any node with an "id" attribute), in
// the stylesheet's order, fed by the answer field its "kxa-id" names;
// or <error><code/><message/></error> for an error answer. The two answer
// layouts differ (flat values of pager2, value per field of pager); the
// Answer record below says how each is read.
//
// A record's values are kept for every field a column reads, whatever its
// position among the answer's fields.
#include <string>
#include <vector>

#include <libxml/tree.h>

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "transform/TransformationManager.h"
#include "xslext/PagerExchange.h"
#include "transform/TextEscape.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

struct PagerColumn {
    std::string id;
    // Stays empty when the node has no "kxa-id"; such a column still gets its element in each row,
    // but no text.
    std::string kxaId;
    // Position of the field among the answer's names, which is also the position of its value in a
    // record; -1 while no field has matched.
    int index = -1;
};

// How one pager operator answers, and the texts its function reports.
struct Answer {
    const char* target;       // "pager2" or "pager"
    const char* kxaPrefix;    // put before "kxa-id"
    const char* typeMessage;  // the columns argument is no node-set
    const char* columnsMessage;
    const char* exchangeMessage;
    const char* allocMessage;
    // Besides the element layout, this decides where an error is looked for, whether entities in
    // values are resolved and whether an answer without records gets its totals.
    bool old;  // the "pager" layout
};

const Answer pager2_answer = {"pager2",
                              "",
                              "Invalid arg expecting a nodeset or RTF.",
                              "Invalid columns argument.",
                              "Failed to send message to pager2 operator.",
                              "Failed to allocate XML document.",
                              false};
// With this prefix a column whose "kxa-id" is "name" looks for a field called "pager.name"; for
// pager2 the same column looks for plain "name".
const Answer pager_answer = {"pager",
                             "pager.",
                             "invalid arg expecting a nodeset or RTF",
                             "Invalid columns argument",
                             "Failed to xchg message",
                             "Failed to allocate XML document",
                             true};

// Both types keep their nodes in nodesetval, which is what read_columns reads. A null object, as
// on an empty stack, gives false.
bool is_tree(const xmlXPathObject* object) {
    return object && (object->type == XPATH_NODESET || object->type == XPATH_XSLT_TREE);
}

std::string attribute(const xmlNode* node, const char* name) {
    std::string value;
    if (node->type != XML_ELEMENT_NODE)
        return value;
    // xmlGetProp returns a copy the caller must free. A missing attribute and an empty one both
    // come back as an empty string, so callers that need the difference ask xmlHasProp.
    if (xmlChar* text = xmlGetProp(node, to_xml(name))) {
        value = reinterpret_cast<const char*>(text);
        xmlFree(text);
    }
    return value;
}

// Copies what it needs into strings, so the result does not depend on the XPath object. An empty
// set gives no columns, and the rows then come out without cells.
std::vector<PagerColumn> read_columns(const xmlXPathObject* object, const Answer& answer) {
    std::vector<PagerColumn> columns;
    const xmlNodeSet* set = object->nodesetval;
    if (!set || set->nodeNr == 0)
        return columns;
    std::vector<xmlNode*> nodes;
    xmlNode* first = set->nodeTab[0];
    // A result tree fragment arrives as one document node whose children are the columns, whereas
    // a plain node-set lists the columns themselves. The first node alone decides which shape is
    // assumed.
    if (first->type == XML_DOCUMENT_NODE || first->type == XML_HTML_DOCUMENT_NODE)
        for (xmlNode* child = first->children; child; child = child->next) nodes.push_back(child);
    else
        nodes.assign(set->nodeTab, set->nodeTab + set->nodeNr);
    for (xmlNode* node : nodes) {
        if (node->type != XML_ELEMENT_NODE || !xmlHasProp(node, to_xml("id")))
            continue;
        PagerColumn column;
        column.id = attribute(node, "id");
        if (xmlHasProp(node, to_xml("kxa-id")))
            column.kxaId = answer.kxaPrefix + attribute(node, "kxa-id");
        columns.push_back(std::move(column));
    }
    return columns;
}

// The error document of an error answer: code and message when present.
XmlDocPtr error_document(xmlNode* error) {
    // The smart pointer owns the document until the caller releases it; a null result means that
    // it or its root could not be created.
    XmlDocPtr doc(xmlNewDoc(to_xml("1.0")));
    xmlNode* root = doc ? xmlNewDocNode(doc.get(), nullptr, to_xml("error"), nullptr) : nullptr;
    if (!root)
        return XmlDocPtr();
    xmlDocSetRootElement(doc.get(), root);
    if (xmlNode* code = child_element(error, tag(KXL::elem::code)))
        add_text_child(root, "code", node_text(code));
    if (xmlNode* text = child_element(error, tag(KXL::elem::text)))
        add_text_child(root, "message", node_text(text));
    return doc;
}

// The field names of the result set, in field order; false after the
// report when the answer has none usable.
bool read_field_names(const Answer& answer, xmlNode* resultSet, std::vector<std::string>& names) {
    // In a pager2 row set the names are direct children; in a pager one each field element holds
    // its name further down.
    const std::string fieldTag = tag(answer.old ? KXL::elem::field : KXL::elem::name);
    const std::string nameTag = tag(KXL::elem::name);
    for (xmlNode* field = child_element(resultSet, fieldTag); field;
         field = next_named(field, fieldTag)) {
        if (!answer.old) {
            names.push_back(node_text(field));
            // One empty name rejects the whole pager2 answer, while the pager branch below accepts
            // it.
            if (names.back().empty()) {
                xslErrorStream() << "Failed to get field name from pager2 response." << std::endl;
                return false;
            }
            continue;
        }
        // The name sits either directly in the field or in a field nested inside it. A field
        // without a name is still added, because positions in this list must line up with the
        // values of a record.
        xmlNode* name = child_element(field, nameTag);
        if (!name)
            name = child_element(child_element(field, fieldTag), nameTag);
        names.push_back(node_text(name));  // empty: numbered, matches nothing
    }
    if (names.empty()) {
        xslErrorStream() << (answer.old ? "Wrong columns in pager response"
                                        : "No field names in pager2 response.")
                         << std::endl;
        return false;
    }
    return true;
}

// The record's values up to the last field a column reads.
std::vector<std::string> read_record(const Answer& answer, xmlNode* record, size_t wanted) {
    // Sized up front, so any index below wanted is valid even when the record has fewer items.
    // With wanted 0 the loop below does not run.
    std::vector<std::string> values(wanted);
    const std::string fieldTag = tag(KXL::elem::field);
    const std::string valueTag = tag(KXL::elem::value);
    // A pager2 record lists its values directly; a pager record wraps each one in a field element.
    const std::string& itemTag = answer.old ? fieldTag : valueTag;
    size_t i = 0;
    // The position advances in the loop header, so an item skipped by continue leaves its own slot
    // empty and does not shift the values after it.
    for (xmlNode* item = child_element(record, itemTag); item && i < wanted;
         item = next_named(item, itemTag), ++i) {
        xmlNode* cell = answer.old ? child_element(item, valueTag) : item;
        std::string value;
        if (!cell || !decode_value(node_text(cell), value))
            continue;
        // pager sends its values as element content: the predefined
        // entities and character references in them are resolved.
        values[i] = answer.old ? xslXmlText(unescape_by_flags(value.c_str(), 15)) : value;
    }
    return values;
}

// Checks and pops the arguments, sends the request, then turns the reply into either an error
// document or the rows. The two public functions differ only in the Answer they pass. From the
// exchange on, each failure is logged and answered with an empty node-set.
void browse_rows(xmlXPathParserContext* ctxt, int nargs, const Answer& answer) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2))
        return;
    // The last argument is on top of the XPath stack, so this tests the columns before anything is
    // popped. On a mismatch the arguments still on the stack are freed first, so that the empty
    // node-set takes their place.
    if (!is_tree(ctxt->value)) {
        xslErrorStream() << answer.typeMessage << std::endl;
        while (args.remaining() > 0) xmlXPathFreeObject(valuePop(ctxt));
        xslPushNodeSet(ctxt);
        return;
    }
    TransformationManager* op = xslOperator.get();
    if (!op)
        return;
    // Arguments come off in reverse order: the columns here, the request messages after them.
    XPathObjectImpostor columnsArg;
    if (args.popObject(columnsArg) != 0 || !is_tree(columnsArg.get())) {
        xslErrorStream() << answer.columnsMessage << std::endl;
        while (args.remaining() > 0) xmlXPathFreeObject(valuePop(ctxt));
        xslPushNodeSet(ctxt);
        return;
    }
    std::vector<PagerColumn> columns = read_columns(columnsArg.get(), answer);

    std::vector<KXL::KXLMessage*> messages;
    // A failed call can leave messages already in the vector; they belong to this function and are
    // destroyed here.
    if (args.popMessages(messages) != 0) {
        for (KXL::KXLMessage* message : messages) message->destroy();
        return;
    }
    // Only the first message is sent and the others are destroyed unsent. The request itself goes
    // to exchange and is not destroyed here. An empty list leaves the reply null and is reported
    // like a failed exchange.
    KXL::KXLMessage* request = messages.empty() ? nullptr : messages.front();
    for (size_t i = 1; i < messages.size(); ++i) messages[i]->destroy();
    XmlDocPtr reply = request ? exchange(op, request) : XmlDocPtr();
    if (!reply) {
        xslErrorStream() << answer.exchangeMessage << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    const std::string data = tag(KXL::elem::data);
    const std::string target = answer.target;
    xmlNode* pager = find_path(reply.get(), data + "/" + target);
    // For pager a missing target element ends the call at once. For pager2 it is tolerated until
    // the error lookup below, since its error may stand directly under the data element.
    if (answer.old && !pager) {
        xslErrorStream() << "Empty response from pager" << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    XmlDocPtr doc(xmlNewDoc(to_xml("1.0")));
    if (!doc) {
        xslErrorStream() << answer.allocMessage << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    const std::string errorTag = tag(KXL::elem::error);
    xmlNode* error = child_element(pager, errorTag);
    if (!answer.old && !error)
        error = find_path(reply.get(), data + "/" + errorTag);
    // An error answer is a regular result for the stylesheet, so nothing is logged. The document
    // allocated above is freed on return.
    if (error) {
        XmlDocPtr out = error_document(error);
        xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(xslAdoptDocument(out.release())));
        return;
    }
    if (!pager) {
        xslErrorStream() << "Empty response from pager2." << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }

    xmlNode* rows = xmlNewDocNode(doc.get(), nullptr, to_xml("browse-rows"), nullptr);
    // xmlNewNs only declares the prefix on the element; xmlSetNs below puts the element into the
    // namespace, and the rows reuse the same declaration.
    xmlNs* ui = rows ? xmlNewNs(rows, to_xml(XSL_NS_UI), to_xml("ui")) : nullptr;
    if (!ui) {
        // The element is not linked into the document yet, so it must be freed by hand;
        // xmlFreeNode accepts null. Once it is the root, the document owns it.
        xmlFreeNode(rows);
        xslErrorStream() << answer.allocMessage << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    xmlSetNs(rows, ui);
    xmlDocSetRootElement(doc.get(), rows);
    xmlNode* resultSet = child_element(pager, tag(KXL::elem::row_set));
    // An answer without a row set gives an empty browse-rows element with neither count nor total.
    if (resultSet) {
        std::vector<std::string> names;
        if (!read_field_names(answer, resultSet, names)) {
            xslPushNodeSet(ctxt);
            return;
        }
        // One more than the highest field position a column reads. With the fields id, name, state
        // and a single column on name, its index is 1 and wanted is 2, so state is not read.
        // Several columns may share a field; when a field name repeats, the last one wins because
        // later matches overwrite the index.
        size_t wanted = 0;
        for (size_t i = 0; i < names.size(); ++i)
            for (PagerColumn& column : columns)
                if (!names[i].empty() && column.kxaId == names[i]) {
                    column.index = static_cast<int>(i);
                    wanted = std::max(wanted, i + 1);
                }
        const std::string rowTag = tag(KXL::elem::row);
        int records = 0;
        for (xmlNode* record = child_element(resultSet, rowTag); record;
             record = next_named(record, rowTag), ++records) {
            xmlNode* row = xmlNewChild(rows, ui, to_xml("row"), nullptr);
            const std::vector<std::string> values = read_record(answer, record, wanted);
            for (const PagerColumn& column : columns) {
                // The id becomes an element name, so one that cannot be a name would break the
                // markup. Only that column is left out, with an alert for each record; the other
                // cells are still written.
                if (!is_element_name(column.id)) {
                    xslAlertStream()
                        << "column id '" << column.id << "' is not an element name" << std::endl;
                    continue;
                }
                // In no namespace (xmlNewChild would give it the row's).
                xmlNode* cell = xmlAddChild(
                    row, xmlNewDocNode(doc.get(), nullptr, to_xml(column.id.c_str()), nullptr));
                // The index test must come first, as an unmatched column has -1. A column without
                // a value keeps its empty element, so the rows have the same cells. The value goes
                // in as a text node, so "&" or "<" in it stays text and is escaped on output.
                if (cell && column.index >= 0 && !values[column.index].empty())
                    xmlAddChild(cell,
                                xmlNewDocText(doc.get(), to_xml(values[column.index].c_str())));
            }
        }
        // The numbers are copied from the answer, not counted from the rows written here. A pager
        // answer without records gets neither attribute; a pager2 answer gets them even then.
        if (!answer.old || records > 0) {
            if (xmlNode* count = child_element(resultSet, tag(KXL::elem::count)))
                xmlSetProp(rows, to_xml("count"), to_xml(node_text(count).c_str()));
            if (xmlNode* total = child_element(resultSet, tag(KXL::elem::total)))
                xmlSetProp(rows, to_xml("total"), to_xml(node_text(total).c_str()));
        }
    }
    // release() ends the smart pointer's ownership, so the document is not freed on return while
    // the pushed node-set refers to it.
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(xslAdoptDocument(doc.release())));
}

void xslPager2GetRows(xmlXPathParserContext* ctxt, int nargs) {
    browse_rows(ctxt, nargs, pager2_answer);
}

void xslPagerGetRows(xmlXPathParserContext* ctxt, int nargs) {
    browse_rows(ctxt, nargs, pager_answer);
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("pager2-get-rows", XSL_NS_BROWSE, xslPager2GetRows),
    _xsltExtEntry("pager-get-rows", XSL_NS_BROWSE, xslPagerGetRows),
};

}  // namespace
