// Paged, SQL-like queries through the agent's pager operators.
//
// qy:xchg-sql(query, auth?, target?) sends the stylesheet's own query nodes
// to "pager2" (under data/pager2/select) and turns the answer's column names
// and Base64 row values into one element per cell:
//
//     <pager><row_set><row><name>web1</name>...</row>...
//            <total>..</total><count>..</count></row_set></pager>
//
// qy:xchg-sql-old(query, auth?) is the older form for "pager": it builds
// the request from a small vocabulary (fields, sort, where, count, limit; a
// where clause names fields by path in braces, {addr/ip}, outside its
// quoted literals) and writes each answer value back as a nested element
// path (pager.addr.ip gives addr/ip).
//
// Column names come from the agent and become element names, so each is
// checked first (a name XML cannot carry fails xchg-sql, and is skipped
// with a record by xchg-sql-old, whose rows never fail the call); decoded
// values keep only what XML text can hold.
#include <optional>
#include <string>
#include <vector>

#include <libxml/tree.h>
#include <libxslt/xsltutils.h>

#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "xslext/PagerExchange.h"
#include "xslext/WhereReferences.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// Ends the calling expression without a result (XPath error 11).
void fail_call(xmlXPathParserContext* ctxt) {
    ctxt->error = XPATH_INVALID_TYPE;
}

// The result: the output document handed to the transformation.
void push_document(xmlXPathParserContext* ctxt, XmlDocPtr doc) {
    // release() gives up the XmlDocPtr's ownership, so the document is not freed here while the
    // node-set still points into it. A libxml2 document begins with the same fields as a node,
    // which is what allows the cast.
    xmlDoc* adopted = xslAdoptDocument(doc.release());
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(adopted));
}

// Null when either the document or its root cannot be created, so a caller that gets a document
// can rely on xmlDocGetRootElement(). In the second case the XmlDocPtr frees the half-built
// document.
XmlDocPtr new_output(const char* root) {
    XmlDocPtr doc(xmlNewDoc(to_xml("1.0")));
    if (!doc)
        return doc;
    xmlNode* element = xmlNewDocNode(doc.get(), nullptr, to_xml(root), nullptr);
    if (!element)
        return XmlDocPtr();
    xmlDocSetRootElement(doc.get(), element);
    return doc;
}

// ---------------------------------------------------------------------------
// xchg-sql

// The "select" element of a new "pager2" request (the message through
// *packet, owned by the caller); null after a logged failure.
xmlNode* get_select_template(TransformationManager* op, const std::string& target, bool auth,
                             KXL::KXLMessage** packet) {
    // Each step runs only if the one before it gave a node, so a failure anywhere leaves select
    // null and ends in the single cleanup below.
    KXL::KXLMessage* message = new_pager_packet(op, "pager2");
    xmlDoc* doc = packet_doc(message);
    xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode* data = root ? child_element(root, tag(KXL::elem::data)) : nullptr;
    xmlNode* select = nullptr;
    // The optional parts are added to the root, beside the data element: kxcpauth only when auth
    // is set, and the destination host only when target is not empty. If a requested part cannot
    // be added, no request is built, so a query never goes out without its authorisation mark or
    // its target.
    if (data && (!auth || xmlNewChild(root, nullptr, to_xml("kxcpauth"), nullptr)) &&
        (target.empty() ||
         add_text_child(xmlNewChild(root, nullptr, to_xml(tag(KXL::elem::dst).c_str()), nullptr),
                        tag(KXL::elem::host), target))) {
        xmlNode* pager = xmlNewChild(data, nullptr, to_xml("pager2"), nullptr);
        select = pager ? xmlNewChild(pager, nullptr, to_xml("select"), nullptr) : nullptr;
    }
    if (!select) {
        KXCP_ERROR() << "cannot build the pager2 request."
                     << " error is '%m'." << std::endl;
        // *packet has not been set at this point, so the message has to be destroyed here; the
        // caller has no pointer to it.
        if (message)
            message->destroy();
        return nullptr;
    }
    *packet = message;
    return select;
}

// Appends deep copies of the query nodes under select.
void copy_query(const xmlXPathObject* query, xmlNode* select) {
    // An empty query leaves select without children, and the request is still sent.
    const xmlNodeSet* set = query->nodesetval;
    if (!set || set->nodeNr == 0)
        return;
    // A result tree fragment arrives as a set holding a document node. Its children are what the
    // stylesheet wrote, so they are copied instead of the document itself.
    xmlNode* first = set->nodeTab[0];
    const bool document = first->type == XML_DOCUMENT_NODE || first->type == XML_HTML_DOCUMENT_NODE;
    auto add = [select](xmlNode* node) {
        if (node->type == XML_NAMESPACE_DECL)
            return;
        // The query nodes belong to the stylesheet's own trees and must stay there, so the request
        // gets copies made for its own document. A node that cannot be copied is left out without
        // a report.
        if (xmlNode* copy = xmlDocCopyNode(node, select->doc, 1))
            xmlAddChild(select, copy);
    };
    if (document) {
        for (xmlNode* child = first->children; child; child = child->next) add(child);
        return;
    }
    for (int i = 0; i < set->nodeNr; ++i) add(set->nodeTab[i]);
}

// Fails the call with the report; returns nothing to push.
void answer_error(xmlXPathParserContext* ctxt, const char* text) {
    xslErrorStream() << "xchg-sql() : " << text << std::endl;
    fail_call(ctxt);
}

// Builds <pager><row_set>...</row_set></pager> from the pager2 answer; an
// empty document after the report of an unusable answer.
XmlDocPtr read_pager2_answer(xmlXPathParserContext* ctxt, xmlDoc* answer) {
    // The answer holds the column names once, as children of row_set, and then rows that carry
    // only values. Names are collected first and matched to the values by position. Every failure
    // goes through answer_error(), so a null result means that the call has already been failed.
    XmlDocPtr out = new_output("pager");
    if (!out) {
        answer_error(ctxt, "failed to create output message.");
        return XmlDocPtr();
    }
    const std::string data = tag(KXL::elem::data);
    // An error may stand inside the pager2 element or directly under data. Both places are checked
    // before row_set, so a reported error is not mistaken for an empty response.
    if (find_path(answer, data + "/pager2/" + tag(KXL::elem::error)) ||
        find_path(answer, data + "/" + tag(KXL::elem::error))) {
        answer_error(ctxt, "error occured in pager2 operator.");
        return XmlDocPtr();
    }
    xmlNode* rowSet = find_path(answer, data + "/pager2/row_set");
    if (!rowSet) {
        answer_error(ctxt, "empty response received from pager2 operator.");
        return XmlDocPtr();
    }
    const std::string nameTag = tag(KXL::elem::name);
    std::vector<std::string> names;
    // The order of this list is the only link between a value and its column. An empty name
    // therefore ends the call instead of being skipped, which would shift all later columns.
    for (xmlNode* name = child_element(rowSet, nameTag); name; name = next_named(name, nameTag)) {
        names.push_back(node_text(name));
        if (names.back().empty()) {
            answer_error(ctxt, "column name is empty in pager2 response.");
            return XmlDocPtr();
        }
    }
    if (names.empty()) {
        answer_error(ctxt, "list of column names not found in pager2 response.");
        return XmlDocPtr();
    }
    xmlNode* outSet =
        xmlNewChild(xmlDocGetRootElement(out.get()), nullptr, to_xml("row_set"), nullptr);
    const std::string rowTag = tag(KXL::elem::row);
    const std::string valueTag = tag(KXL::elem::value);
    for (xmlNode* row = child_element(rowSet, rowTag); row; row = next_named(row, rowTag)) {
        std::vector<std::string> values;
        for (xmlNode* cell = child_element(row, valueTag); cell;
             cell = next_named(cell, valueTag)) {
            values.emplace_back();
            if (!decode_value(node_text(cell), values.back())) {
                // Clearing the list makes one undecodable cell look like a row without values, so
                // the test below catches both cases. A partly decoded row is not passed on.
                values.clear();
                break;
            }
        }
        if (values.empty()) {
            answer_error(ctxt, "failed to read result values.");
            return XmlDocPtr();
        }
        xmlNode* outRow = outSet ? xmlNewChild(outSet, nullptr, to_xml("row"), nullptr) : nullptr;
        if (!outRow) {
            answer_error(ctxt, "failed to create result row.");
            return XmlDocPtr();
        }
        // The shorter list decides: with three names and two values the row gets two cells, and
        // values beyond the last name are dropped.
        for (size_t i = 0; i < values.size() && i < names.size(); ++i) {
            if (!is_element_name(names[i]) || !add_text_child(outRow, names[i], values[i])) {
                answer_error(ctxt, "cannot create output column.");
                return XmlDocPtr();
            }
        }
    }
    // These figures come after the rows, in this order and undecoded. One that the answer lacks is
    // left out of the result.
    for (int id : {KXL::elem::total, KXL::elem::count})
        if (xmlNode* figure = child_element(rowSet, tag(id)))
            add_text_child(outSet, tag(id), node_text(figure));
    return out;
}

// qy:xchg-sql(query, auth?, target?)
void xslXchgSql(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 3))
        return;
    std::string target;
    bool auth = false;
    // The last argument is on top of the XPath stack, so target comes off first, then auth, then
    // the query. Arguments that were not given keep their defaults: no target and no
    // authorisation.
    if (nargs == 3)
        args.popString(target);
    if (nargs >= 2)
        args.popBoolean(auth);

    XPathObjectImpostor query;
    if (args.popObject(query) != 0)
        return;
    // Only a node-set or a result tree fragment has the nodes that copy_query() reads through
    // nodesetval; a string or number ends the call.
    if (query->type != XPATH_NODESET && query->type != XPATH_XSLT_TREE) {
        xmlXPatherror(ctxt, __FILE__, __LINE__, XPATH_INVALID_OPERAND);
        ctxt->error = XPATH_INVALID_OPERAND;
        return;
    }

    // Without an operator, or when the request cannot be built, the caller gets an empty node-set
    // and the transformation goes on. Only an unusable answer further down fails the call.
    TransformationManager* op = xslOperator.get();
    KXL::KXLMessage* request = nullptr;
    xmlNode* select = op ? get_select_template(op, target, auth, &request) : nullptr;
    if (!select) {
        xslErrorStream() << "Failed to initialize request message" << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    copy_query(query.get(), select);

    // The request is not used or destroyed after this call, whether or not an answer comes back.
    XmlDocPtr answer = exchange(op, request);
    if (!answer) {
        xslErrorStream() << "Failed to xchg message" << std::endl;
        xslPushNodeSet(ctxt);
        return;
    }
    // When nothing came back, read_pager2_answer() has already set the XPath error, so no result
    // is pushed.
    if (XmlDocPtr out = read_pager2_answer(ctxt, answer.get()))
        push_document(ctxt, std::move(out));
}

// ---------------------------------------------------------------------------
// xchg-sql-old

// A failure of the call reported as a transformation error; the call
// returns no result.
void old_error(xmlXPathParserContext* ctxt, const char* text) {
    // The text goes through "%s" because it is data, not a format string. The XPath error set
    // afterwards is what ends the calling expression.
    xsltTransformError(xslTransformation.get(), nullptr, nullptr, "%s", text);
    fail_call(ctxt);
}

// Thrown by the functions that build the old request and caught in xslXchgSqlOld(), which destroys
// the request and reports the text. Only the pointer is kept, so text must be a string literal or
// otherwise outlive the throw.
struct QueryError {
    const char* text;
};

// "pager." and the steps joined by "." for each field of a fields element
// (an element without children is a field; one with children a group).
void add_fields(const xmlNode* fields, const std::string& prefix, xmlNode* target) {
    // With the prefix "pager", a fields element holding name and addr, where addr holds ip, gives
    // pager.name and pager.addr.ip. Any child node makes an element a group, even white space, so
    // a field has to be written as an empty element.
    for (xmlNode* child = fields->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        const std::string path = prefix + "." + reinterpret_cast<const char*>(child->name);
        if (!child->children) {
            if (!add_text_child(target, "field", path))
                throw QueryError{"xchg-sql() : Failed to process fields\n"};
        } else {
            add_fields(child, path, target);
        }
    }
}

// The where clause with every {a/b} reference outside quoted literals
// written as pager.a.b (WhereReferences.h).
std::string rewrite_where(const std::string& clause) {
    // No value means that the clause could not be parsed; the whole call then fails rather than
    // sending a clause with unresolved references.
    std::optional<std::string> rewritten = rewrite_where_references(clause);
    if (!rewritten)
        throw QueryError{"xchg-sql() : Syntax error in 'where' clause\n"};
    return *rewritten;
}

// Translates one top-level element of the query into its counterpart under select. Elements are
// handled one at a time in stylesheet order, so a repeated one is added again. Any failure is
// thrown, and an unknown name counts as a failure too, so that a misspelt clause cannot silently
// widen the query.
void add_query_element(const xmlNode* node, xmlNode* select) {
    const std::string name = reinterpret_cast<const char*>(node->name);
    if (name == "fields") {
        add_fields(node, "pager", select);
    } else if (name == "sort") {
        // Sort fields go under the sort element with the same "pager." paths as selected fields.
        // Elements other than fields and descending are ignored here, unlike unknown names at the
        // top level.
        xmlNode* sort = xmlNewChild(select, nullptr, to_xml("sort"), nullptr);
        if (!sort)
            throw QueryError{"xchg-sql() : Failed to process sort clause\n"};
        for (xmlNode* child = node->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE)
                continue;
            if (xmlStrEqual(child->name, to_xml("fields")))
                add_fields(child, "pager", sort);
            else if (xmlStrEqual(child->name, to_xml("descending")) &&
                     !xmlNewChild(sort, nullptr, to_xml("descending"), nullptr))
                throw QueryError{"xchg-sql() : Failed to process sort clause\n"};
        }
    } else if (name == "where") {
        if (!node->children)
            throw QueryError{"xchg-sql() : Can't parse input parameters\n"};
        // The references are rewritten in the plain clause first and the result is then encoded as
        // Base64; the other way round there would be no braces left to find. An empty where
        // element has been refused above.
        if (!add_text_child(select, "where", KXL::Base64::encode(rewrite_where(node_text(node)))))
            throw QueryError{"xchg-sql() : Failed to make sql request message\n"};
    } else if (name == "count") {
        if (!add_text_child(select, "count", node_text(node)))
            throw QueryError{"xchg-sql() : Can't assembly message\n"};
    } else if (name == "limit") {
        xmlNode* limit = xmlNewChild(select, nullptr, to_xml("limit"), nullptr);
        if (!limit)
            throw QueryError{"xchg-sql() : Failed to make sql request message\n"};
        // Child names are taken over as they are, without a check against a list, so the pager
        // decides which limits it understands.
        for (xmlNode* child = node->children; child; child = child->next)
            if (child->type == XML_ELEMENT_NODE &&
                !add_text_child(limit, reinterpret_cast<const char*>(child->name),
                                node_text(child)))
                throw QueryError{"xchg-sql() : Can't assembly message\n"};
    } else {
        throw QueryError{"xchg-sql() : Invalid request\n"};
    }
}

void build_old_query(const xmlXPathObject* query, xmlNode* select) {
    const xmlNodeSet* set = query->nodesetval;
    if (!set || set->nodeNr == 0)
        return;
    // Only pointers are collected; the nodes still belong to the stylesheet's tree. For a fragment
    // the list holds the document's children, otherwise the nodes of the set.
    std::vector<xmlNode*> nodes;
    xmlNode* first = set->nodeTab[0];
    if (first->type == XML_DOCUMENT_NODE || first->type == XML_HTML_DOCUMENT_NODE) {
        for (xmlNode* child = first->children; child; child = child->next) nodes.push_back(child);
    } else {
        nodes.assign(set->nodeTab, set->nodeTab + set->nodeNr);
    }
    // Text and comments between the clauses, such as indentation, are passed over, so they do not
    // count as invalid requests.
    for (xmlNode* node : nodes)
        if (node->type == XML_ELEMENT_NODE)
            add_query_element(node, select);
}

// Carries no text because xslXchgSqlOld() reports one fixed message for every answer it cannot
// read.
struct AnswerError {};

// A column of a "pager" row_set: its path below a row, or none when its
// name cannot be an element path (the column is then skipped).
struct OldColumn {
    // The path split at its dots, outermost element first: "addr.ip" is stored as addr and ip.
    std::vector<std::string> steps;
    bool usable = true;
};

// Returns one entry for each param of the row_set, unusable ones included, because
// convert_old_row() finds a value's column by position. A param without a name, or a row_set
// without any param, makes the whole answer unreadable.
std::vector<OldColumn> read_old_columns(const xmlNode* rowSet) {
    std::vector<OldColumn> columns;
    for (xmlNode* param = child_element(rowSet, "param"); param;
         param = next_named(param, "param")) {
        // The name may stand in the param itself or in a param nested inside it. The nested one is
        // used only if it really has a name.
        xmlNode* nested = child_element(param, "param");
        xmlNode* name =
            child_element(nested && child_element(nested, "name") ? nested : param, "name");
        std::string text = node_text(name);
        if (!name || text.empty())
            throw AnswerError{};
        // Undoes the prefix that add_fields() put on the request: "pager.addr.ip" becomes
        // "addr.ip". A name without the prefix is kept whole.
        if (text.compare(0, 6, "pager.") == 0)
            text.erase(0, 6);
        OldColumn column;
        size_t from = 0;
        for (;;) {
            // For "addr.ip" the first round finds the dot at 4 and stores "addr", then starts
            // again at 5. The second finds no dot, so substr() takes the rest, "ip", and the loop
            // ends. One bad step makes the whole column unusable.
            const size_t dot = text.find('.', from);
            column.steps.push_back(text.substr(from, dot == std::string::npos ? dot : dot - from));
            if (!is_element_name(column.steps.back()))
                column.usable = false;
            if (dot == std::string::npos)
                break;
            from = dot + 1;
        }
        if (!column.usable)
            KXCP_ERROR() << "xchg-sql() : column '" << text
                         << "' of the pager answer is not an element path; skipped." << std::endl;
        // An unusable column is still added, to keep its place. Dropping it would move every later
        // value one column to the left.
        columns.push_back(std::move(column));
    }
    if (columns.empty())
        throw AnswerError{};
    return columns;
}

// Writes value at the column's path under row: inner steps are reused,
// the last one is always new.
void write_at_path(xmlNode* row, const OldColumn& column, const std::string& value) {
    // Columns addr/ip and addr/mask thus share one addr element in a row, while two values for
    // addr/ip give two ip elements inside it. If an inner element cannot be created, the value is
    // left out and the row goes on.
    xmlNode* at = row;
    for (size_t i = 0; i + 1 < column.steps.size(); ++i) {
        xmlNode* next = child_element(at, column.steps[i]);
        if (!next)
            next = xmlNewChild(at, nullptr, to_xml(column.steps[i].c_str()), nullptr);
        if (!next)
            return;
        at = next;
    }
    add_text_child(at, column.steps.back(), value);
}

// Each param of the row belongs to the column at the same position. Params beyond the last column
// are ignored, and columns without a param get no element.
void convert_old_row(const xmlNode* row, const std::vector<OldColumn>& columns, xmlNode* outSet) {
    xmlNode* outRow = xmlNewChild(outSet, nullptr, to_xml("row"), nullptr);
    if (!outRow)
        throw AnswerError{};
    size_t next = 0;
    const std::string valueTag = "value";
    for (xmlNode* param = child_element(row, "param"); param && next < columns.size();
         param = next_named(param, "param"), ++next) {
        const OldColumn& column = columns[next];
        // The loop header still advances both param and next, so skipping a column does not
        // disturb the pairing of those after it.
        if (!column.usable)
            continue;
        // A param can hold several values, each written as its own element. The flag starts false
        // when there is no value at all and turns false at the first one that cannot be decoded.
        bool complete = child_element(param, valueTag) != nullptr;
        for (xmlNode* cell = child_element(param, valueTag); cell && complete;
             cell = next_named(cell, valueTag)) {
            std::string value;
            complete = decode_value(node_text(cell), value);
            if (complete)
                write_at_path(outRow, column, value);
        }
        // An empty element marks the missing or undecodable value. Values written before the bad
        // one stay: a good value followed by a bad one gives two elements, the second empty.
        if (!complete)
            write_at_path(outRow, column, std::string());
    }
}

// Unlike read_pager2_answer(), this reports trouble by throwing. The output is held by an
// XmlDocPtr, so a half-built document is freed on the way out.
XmlDocPtr read_pager_answer(xmlDoc* answer) {
    xmlNode* pager = find_path(answer, tag(KXL::elem::data) + "/pager");
    XmlDocPtr out = new_output("pager");
    if (!pager || !out)
        throw AnswerError{};
    xmlNode* outPager = xmlDocGetRootElement(out.get());
    for (xmlNode* child = pager->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        // Anything beside the row_sets is passed through as a deep copy, made for the output
        // document because the answer is freed separately. Several row_sets are converted one
        // after another, each with its own columns.
        if (!xmlStrEqual(child->name, to_xml("row_set"))) {
            xmlAddChild(outPager, xmlDocCopyNode(child, out.get(), 1));
            continue;
        }
        std::vector<OldColumn> columns;
        try {
            columns = read_old_columns(child);
        } catch (const AnswerError&) {
            // Written here because only this place knows that the column list was at fault; the
            // rethrown error then fails the call as a whole.
            xslErrorStream() << "Can't parse params" << std::endl;
            throw;
        }
        xmlNode* outSet = xmlNewChild(outPager, nullptr, to_xml("row_set"), nullptr);
        if (!outSet)
            throw AnswerError{};
        // The param elements were already read as columns, so they are not repeated. Rows are
        // converted, and other elements, such as totals, are copied in their original order among
        // them.
        for (xmlNode* item = child->children; item; item = item->next) {
            if (item->type != XML_ELEMENT_NODE || xmlStrEqual(item->name, to_xml("param")))
                continue;
            if (xmlStrEqual(item->name, to_xml("row")))
                convert_old_row(item, columns, outSet);
            else
                xmlAddChild(outSet, xmlDocCopyNode(item, out.get(), 1));
        }
    }
    return out;
}

// qy:xchg-sql-old(query, auth?)
void xslXchgSqlOld(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:xchg-sql-old", ctxt, nargs, 1, 2))
        return;
    TransformationManager* op = xslOperator.get();
    if (!op)
        return;
    // The second argument is on top of the stack, so it must be popped before the query is looked
    // at. With one argument the left side is false and nothing is popped.
    const bool auth = nargs == 2 && xmlXPathPopBoolean(ctxt);
    // The type is checked while the value is still on the stack; it is popped only once it is
    // known to have nodes.
    xmlXPathObject* top = ctxt->valueNr > 0 ? ctxt->value : nullptr;
    if (!top || (top->type != XPATH_NODESET && top->type != XPATH_XSLT_TREE)) {
        old_error(ctxt, "xchg-sql() : invalid arg expecting a nodeset or RTF\n");
        return;
    }
    XPathObjectImpostor query(valuePop(ctxt));

    KXL::KXLMessage* request = new_pager_packet(op, "pager");
    xmlDoc* doc = packet_doc(request);
    xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode* data = child_element(root, tag(KXL::elem::data));
    xmlNode* pager = data ? xmlNewChild(data, nullptr, to_xml("pager"), nullptr) : nullptr;
    xmlNode* select = pager ? xmlNewChild(pager, nullptr, to_xml("select"), nullptr) : nullptr;
    // Until exchange() is called the request belongs to this function, so every failure while
    // building it, a missing select included, comes through the handler below, where it is
    // destroyed once.
    try {
        if (!select)
            throw QueryError{"xchg-sql() : Failed to make sql request message\n"};
        build_old_query(query.get(), select);
        // The mark is added to the root, beside data, and only after the query has been built. If
        // it cannot be added, the query is not sent without it.
        if (auth && !xmlNewChild(root, nullptr, to_xml("kxcpauth"), nullptr))
            throw QueryError{"xchg-sql() : Failed to make sql request message\n"};
    } catch (const QueryError& e) {
        if (request)
            request->destroy();
        old_error(ctxt, e.text);
        return;
    }

    XmlDocPtr answer = exchange(op, request);
    // A failed exchange is reported but still gives an empty node-set, so the stylesheet can carry
    // on. An answer that cannot be read ends the expression instead.
    if (!answer) {
        xsltTransformError(xslTransformation.get(), nullptr, nullptr, "Failed to xchg message\n");
        xslPushNodeSet(ctxt);
        return;
    }
    try {
        // The answer is read completely before push_document() runs, so when reading throws,
        // nothing has been pushed and old_error() can fail the call without a stray result on the
        // stack.
        push_document(ctxt, read_pager_answer(answer.get()));
    } catch (const AnswerError&) {
        old_error(ctxt, "Invalid answer message received\n");
    }
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("xchg-sql", xslXchgSql),
    _xsltExtEntry("xchg-sql-old", xslXchgSqlOld),
};

}  // namespace
