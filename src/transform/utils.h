// Small services of the transformation engine and its neighbours:
//
//   - agent messages as libxml2 documents libxslt can transform
//     (MessageXmlConverter, take_xml_doc) and message content copied into a
//     message of another format (copy_to_new_message);
//   - the XSLT parameter list of one transformation (add_xslt_*_param);
//   - finding stylesheets (get_xsl_dir, uri_unescape, resolve_xsl_path) and
//     the modification time of a file (getmtime);
//   - a few text services and the process locale for translated texts.
//
// Parameters. libxslt evaluates every parameter value as an XPath
// expression. add_xslt_string_param therefore always writes a literal that
// XPath reads back as exactly the given value, whatever quotes it holds
// (xpath_string_literal): a login or a Host header never runs as XPath.
//
// Stylesheet references. resolve_xsl_path decodes a reference and checks it
// with PathGuard (check_path): only names inside the allowed roots resolve.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <libxml/tree.h>

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
class KXLMsgFactory;
}  // namespace KXL

// Alternating parameter names and values; every value is an XPath
// expression, as libxslt's parameter array takes it.
typedef std::vector<std::string> KXCPXSLTInputValues;

// A libxml2 document of an agent message, for one transformation.
//
// Over a KXAXML that has a tree, document() is that very tree (shared with
// the message through a shallow copy, never freed here). Over any other
// message it is a document built once and owned by the converter. Keep the
// converter alive while the document is used.
class MessageXmlConverter {
public:
    // message may be null; it stays the caller's (a shallow copy is kept).
    explicit MessageXmlConverter(KXL::KXLMessage* message);
    ~MessageXmlConverter();
    MessageXmlConverter(const MessageXmlConverter&) = delete;
    MessageXmlConverter& operator=(const MessageXmlConverter&) = delete;

    // The document, or null; not owned by the caller.
    xmlDoc* document();

    KXL::KXLMessage* m_message = nullptr;  // owned shallow copy
    xmlDoc* m_document = nullptr;          // owned when built here
};

// The message's document, owned by the caller from now on (a KXAXML gives
// its own tree up); null for null or on failure.
xmlDoc* take_xml_doc(KXL::KXLMessage* message);

// A new message (of the factory's format, else the iterator's message's)
// whose root is named root and holds copies of the children of the
// iterator's element. Owned by the caller; null on failure.
KXL::KXLMessage* copy_to_new_message(KXL::KXLMessageIterator& it, const std::string& root,
                                     const boost::intrusive_ptr<KXL::KXLMsgFactory>& factory);
// Copies the source's current node under the destination's current element
// through its serialised text; 0 or -1.
int copy_child_via_buffer(KXL::KXLMessageIterator& source, KXL::KXLMessageIterator& destination);
// Copies the source's current node under the destination's element unless
// its name is empty; 0 or the copy's result.
int copy_named_child(const KXL::KXLMessageIterator& source, KXL::KXLMessageIterator& destination);

// An XPath expression whose value is exactly text: 'text' or "text", or a
// concat() of such pieces when text holds both quote kinds.
std::string xpath_string_literal(const std::string& text);
// Appends name and the literal of value (see xpath_string_literal).
void add_xslt_string_param(const std::string& name, const std::string& value,
                           KXCPXSLTInputValues& values);
// Appends name and the expression as it is.
void add_xslt_expression_param(const std::string& name, const std::string& expression,
                               KXCPXSLTInputValues& values);
// Appends name and the decimal text of n.
void add_xslt_int_param(const std::string& name, int n, KXCPXSLTInputValues& values);

// The configured stylesheet directory ("xsl" of the paths section), empty
// when none is configured.
std::string get_xsl_dir();
// The text with every "%XX" decoded; empty for null.
std::string uri_unescape(const char* text);
// Turns a stylesheet reference (URL-escaped; absolute, or relative to the
// stylesheet directory) into a file path that PathGuard accepts. 0 with out
// set; -1 when the name is refused (out untouched). errno is kept.
int resolve_xsl_path(const char* reference, std::string& out);

// The file's modification time, or -1 (one error record; errno is kept).
time_t getmtime(const std::string& path);

// What tells one content of a file from the next: its modification time to
// the nanosecond, its size and its inode (a file replaced by rename gets a
// new one). mtime is -1 when the file cannot be looked at.
struct file_stamp {
    time_t mtime = -1;
    long nsec = 0;
    long long size = -1;
    unsigned long long inode = 0;
    bool operator==(const file_stamp&) const = default;
};
// The file's stamp; mtime -1 (one error record; errno is kept) on failure.
file_stamp get_file_stamp(const std::string& path);

std::string lowercase_string(const std::string& text);
int get_super_user(std::string& out);
// Standard "="-padded Base64 to "\hh" escapes of its bytes.
std::string base64_to_hex_escapes(const std::string& text);
// Switches the process locale (and LANGUAGE); LC_NUMERIC always ends "C".
// 0, or -1 when the C library does not know the locale.
int set_locale(const char* locale);
int get_language_env(std::string& out);
