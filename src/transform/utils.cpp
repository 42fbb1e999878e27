// Transformation utilities (see utils.h).
//
// XSLT string parameters. libxslt reads every parameter value as an XPath
// expression. XPath 1.0 string literals have no escapes: a literal is
// delimited by ' or " and cannot hold its own delimiter. So a value is
// written in whichever quotes it lacks, and a value holding both kinds is
// cut before every ' and joined again with concat(): 'a"b' + "'" + ... The
// result always evaluates to exactly the given value.
#include "transform/utils.h"

#include <sys/stat.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlmemory.h>

#include "KXAXML/KXAXML.h"
#include "KXAXML/KXAXMLIterator.h"
#include "application/KXCPApplication.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "agent/MessageDump.h"
#include "transform/PathGuard.h"
#include "KXLCore/vLog.h"

namespace {

// The level-6 record of one parameter; secret values never reach the log.
void log_param(const char* kind, const std::string& name, const std::string& value) {
    // The level is tested first, so a log that does not take level 6 costs neither the name check
    // nor the masking.
    if (!transformationLog.accepts(6))
        return;
    // There are two layers: a secret name hides the whole value behind ***, while the value of any
    // other name still passes through mask_secrets before it is written.
    const bool secret = is_secret_parameter(name);
    KXCP_LOG(6, transformationLog)
        << "XSLT processor setVariable (" << kind << ") " << name << " => "
        << (secret ? std::string("***") : mask_secrets(value)) << "." << std::endl;
}

// Copies the root properties a message reader may set, each only when the
// source has it.
void copy_root_properties(const KXL::KXLMessage& from, KXL::KXLMessage& to) {
    // These variables start without a value and are shared: flag serves two getters and number
    // five. Each setter must therefore follow directly on its own getter and run only when that
    // getter returned 0; otherwise it would pass on an unset value or one left from another
    // property.
    bool flag;
    int number;
    std::string text;
    time_t when;
    if (from.getLog(flag) == 0)
        to.setLog(flag);
    if (from.getType(number) == 0)
        to.setType(number);
    if (from.getVersion(number) == 0)
        to.setVersion(number);
    if (from.getProgress(flag) == 0)
        to.setProgress(flag);
    if (from.getPriority(number) == 0)
        to.setPriority(number);
    if (from.getTimeout(number) == 0)
        to.setTimeout(number);
    if (from.getTimeoutLimit(number) == 0)
        to.setTimeoutLimit(number);
    if (from.getID(text) == 0)
        to.setID(text);
    if (from.getUID(text) == 0)
        to.setUID(text);
    if (from.getTime(when) == 0)
        to.setTime(when);
}

}  // namespace

// --- messages as documents -----------------------------------------------------------------

MessageXmlConverter::MessageXmlConverter(KXL::KXLMessage* message)
    : m_message(message != nullptr ? message->copy(false) : nullptr) {}

// A tree that belongs to a KXAXML is never stored in m_document, so what is freed here is a
// document built by document() and still held. take_xml_doc nulls the field to keep such a
// document alive.
MessageXmlConverter::~MessageXmlConverter() {
    if (m_document != nullptr)
        xmlFreeDoc(m_document);
    if (m_message != nullptr)
        m_message->destroy();
}

xmlDoc* MessageXmlConverter::document() {
    if (m_message == nullptr)
        return nullptr;
    // The message's own tree is returned without being stored in m_document. Storing it would make
    // the destructor free a tree that the message still uses.
    if (auto* own = dynamic_cast<KXAXML*>(m_message); own != nullptr && own->hasDocument())
        return own->getDoc();
    if (m_document != nullptr)
        return m_document;

    // The built message is declared before both iterators, so on every return the iterators are
    // destroyed before it.
    auto built = std::make_unique<KXAXML>();
    KXL::KXLIteratorPtr source(m_message->newIterator());
    if (!source || built->create(source->getName().c_str()) != 0)
        return nullptr;
    copy_root_properties(*m_message, *built);
    KXL::KXLIteratorPtr target(built->newIterator());
    if (!target)
        return nullptr;
    // A message without children skips this block and gives a document with just the root and its
    // properties. A failed copy ends the loop but not the call: the children copied up to then
    // stay in the document.
    if (source->seekChild() == 0) {
        do {
            if (copy_named_child(*source, *target) != 0)
                break;
        } while (source->seekNext() == 0);
        source->seekRoot();
    }
    // The tree has to leave built before built is deleted at the end of the method. Keeping it in
    // m_document also means that later calls return the same document instead of building another.
    m_document = built->releaseDoc();
    return m_document;
}

xmlDoc* take_xml_doc(KXL::KXLMessage* message) {
    if (message == nullptr)
        return nullptr;
    if (auto* own = dynamic_cast<KXAXML*>(message); own != nullptr && own->hasDocument())
        return own->releaseDoc();
    MessageXmlConverter converter(message);
    xmlDoc* document = converter.document();
    // Ownership passes to the caller here. Without this line the converter's destructor would free
    // the very document being returned.
    converter.m_document = nullptr;
    return document;
}

int copy_named_child(const KXL::KXLMessageIterator& source, KXL::KXLMessageIterator& destination) {
    // Answering 0 for a nameless node lets the loop in MessageXmlConverter::document() step over
    // it and go on with the next sibling; a nonzero result would end the copying there.
    if (source.getName().empty())
        return 0;
    return destination.copyToChild(&source);
}

int copy_child_via_buffer(KXL::KXLMessageIterator& source, KXL::KXLMessageIterator& destination) {
    char* text = nullptr;
    int length = 0;
    if (source.serializeFromChild(&text, &length) != 0 || text == nullptr)
        return -1;
    // The serialised length of our own iterators counts the closing NUL; a
    // foreign reader is handed one more byte, which is a NUL as well.
    const bool ours = dynamic_cast<KXAXMLIterator*>(&source) != nullptr;
    const bool theirs = dynamic_cast<KXAXMLIterator*>(&destination) != nullptr;
    int rc;
    if (ours && !theirs) {
        // The extra NUL is added in a private copy, because the byte behind the serialised buffer
        // does not belong to it. For a text of 3 characters our iterator reports length 4; padded
        // then holds 5 bytes, and 5 is the length passed on.
        std::string padded(text, static_cast<size_t>(length));
        padded.push_back('\0');
        rc = destination.deserializeToChild(padded.data(), length + 1);
    } else {
        // In the other three pairings of source and destination the length is passed on unchanged.
        rc = destination.deserializeToChild(text, length);
    }
    // The serialised buffer belongs to this function and may be released only now, after the
    // destination has read from it.
    std::free(text);
    return rc != 0 ? -1 : 0;
}

KXL::KXLMessage* copy_to_new_message(KXL::KXLMessageIterator& it, const std::string& root,
                                     const boost::intrusive_ptr<KXL::KXLMsgFactory>& factory) {
    KXL::KXLMessage* origin = it.getMessage();
    // The holder destroys the unfinished message on every early return; release() is what hands a
    // finished one to the caller. With neither a factory nor an origin message it stays empty, and
    // the next check returns null.
    KXL::auto_destroy<KXL::KXLMessage> message(
        factory ? factory->createNew() : (origin != nullptr ? origin->newMessage() : nullptr));
    if (!message || message->create(root.c_str()) != 0)
        return nullptr;
    // An element without children is a success: the new message has only its root. The iterator
    // has not moved, so there is no seekParent() on this path.
    if (it.seekChild() != 0)
        return message.release();
    KXL::KXLIteratorPtr target(message->newIterator());
    // A missing target iterator becomes an error code rather than an immediate return, so that the
    // loop is skipped but the source iterator is still led back to its element below.
    int rc = target ? 0 : -1;
    while (rc == 0) {
        rc = copy_child_via_buffer(it, *target);
        // The two ways out differ in rc: a failed copy leaves it at -1, while running out of
        // siblings leaves it at 0, which counts as success.
        if (rc != 0 || it.seekNext() != 0)
            break;
    }
    // The caller gets the iterator back on the element it was on, whether or not the copying
    // succeeded.
    it.seekParent();
    return rc == 0 ? message.release() : nullptr;
}

// --- parameters ------------------------------------------------------------------------------

std::string xpath_string_literal(const std::string& text) {
    // Empty text ends here as '', so the loop further down always has at least one character to
    // work on.
    if (text.find('\'') == std::string::npos)
        return "'" + text + "'";
    if (text.find('"') == std::string::npos)
        return "\"" + text + "\"";
    // Both kinds: pieces without ' in '...', each ' in "...".
    std::string out = "concat(";
    std::string::size_type begin = 0;
    // Each round writes one piece and moves begin to its end. For it's "x" the pieces are
    // characters 0 to 1, 2, and 3 to 7, which gives concat('it', "'", 's "x"', '').
    while (begin < text.size()) {
        // A run of ' goes in "...", anything else up to the next ' in '...'.
        const bool quotes = text[begin] == '\'';
        std::string::size_type end =
            quotes ? text.find_first_not_of('\'', begin) : text.find('\'', begin);
        if (end == std::string::npos)
            end = text.size();
        const char delimiter = quotes ? '"' : '\'';
        // No piece is empty, so begin is 0 in the first round only and the comma goes exactly
        // between pieces.
        if (begin != 0)
            out.append(", ");
        out.push_back(delimiter);
        out.append(text, begin, end - begin);
        out.push_back(delimiter);
        begin = end;
    }
    // concat() takes at least two arguments.
    return out + ", '')";
}

void add_xslt_string_param(const std::string& name, const std::string& value,
                           KXCPXSLTInputValues& values) {
    // Names and values are told apart by position alone, so the two entries must be added together
    // and in this order. The other two functions of this group follow the same rule.
    values.push_back(name);
    values.push_back(xpath_string_literal(value));
    // The log gets the raw value, not the quoted literal, so masking works on the text as the
    // caller gave it.
    log_param("string", name, value);
}

void add_xslt_expression_param(const std::string& name, const std::string& expression,
                               KXCPXSLTInputValues& values) {
    values.push_back(name);
    // Nothing is quoted here. A plain word such as abc would be read as a path to child elements
    // named abc and not as text, so literal text belongs in add_xslt_string_param.
    values.push_back(expression);
    log_param("string", name, expression);
}

void add_xslt_int_param(const std::string& name, int n, KXCPXSLTInputValues& values) {
    values.push_back(name);
    // Decimal text needs no quotes: 42 and -5 are both valid XPath and evaluate to numbers.
    values.push_back(std::to_string(n));
    log_param("string", name, values.back());
}

// --- stylesheet references -------------------------------------------------------------------

std::string get_xsl_dir() {
    const boost::shared_ptr<KXCPConfiguration> configuration =
        KXCPApplicationPrototype::instance()->configuration();
    return configuration ? configuration->path("xsl") : std::string();
}

std::string uri_unescape(const char* text) {
    if (text == nullptr)
        return std::string();
    // Length 0 makes libxml2 measure the text itself, and the null target makes it allocate the
    // result, which is why that goes back through xmlFree. As an example, a%20b becomes "a b".
    char* decoded = xmlURIUnescapeString(text, 0, nullptr);
    if (decoded == nullptr)
        return std::string();
    std::string out(decoded);
    xmlFree(decoded);
    return out;
}

int resolve_xsl_path(const char* reference, std::string& out) {
    errno_guard keep;
    std::string candidate = uri_unescape(reference);
    // A reference that cannot be decoded is used as it was written. A null one leaves candidate
    // empty, and the join below then yields the stylesheet directory itself for check_path to
    // judge.
    if (candidate.empty() && reference != nullptr)
        candidate = reference;

    std::string path;
    // The answer 1 stands for an existing non-directory; a directory gives 2 and a missing name 0.
    // An existing file is thus taken as named, even relative to the working directory, while an
    // absolute name that does not exist is joined to the stylesheet directory.
    if (!candidate.empty() && xmlCheckFilename(candidate.c_str()) == 1) {
        path = candidate;
    } else {
        const std::string joined = get_xsl_dir() + "/" + candidate;
        std::vector<char> buffer(joined.begin(), joined.end());
        buffer.push_back('\0');
        // This works in place, hence the writable copy ending in NUL. It folds segments, so
        // /xsl/a/../b.xsl becomes /xsl/b.xsl and the ".." is no longer visible in path. That is
        // why candidate needs its own check below.
        xmlNormalizeURIPath(buffer.data());
        path = buffer.data();
    }
    // The reference is checked as given (its own ".." or escapes) and as
    // resolved (the file it names must lie under an allowed root).
    if (check_path_syntax(candidate) == path_verdict::parent_segment ||
        check_path_syntax(candidate) == path_verdict::bad_character ||
        check_path(path) != path_verdict::accepted)
        return -1;
    out = path;
    return 0;
}

file_stamp get_file_stamp(const std::string& path) {
    errno_guard keep;
    struct stat st;
    file_stamp stamp;
    if (::stat(path.c_str(), &st) != 0) {
        KXCP_ERROR() << "fail to stat('" << path << "'): %m." << std::endl;
        // Failures return the default stamp, so two failed lookups compare equal, while a failed
        // one differs from that of any existing file, whose size is never -1.
        return stamp;
    }
    stamp.mtime = st.st_mtim.tv_sec;
    stamp.nsec = st.st_mtim.tv_nsec;
    stamp.size = static_cast<long long>(st.st_size);
    stamp.inode = static_cast<unsigned long long>(st.st_ino);
    return stamp;
}

time_t getmtime(const std::string& path) {
    return get_file_stamp(path).mtime;
}

// --- text services ---------------------------------------------------------------------------

std::string lowercase_string(const std::string& text) {
    std::string out(text);
    // The detour through unsigned char matters: tolower is undefined for negative values other
    // than EOF, which bytes above 127 would be where char is signed. The text is handled byte by
    // byte under the current locale.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int get_super_user(std::string& out) {
    out = "root";
    return 0;
}

std::string base64_to_hex_escapes(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto value = [&](std::string::size_type i) {
        // A character outside the alphabet counts as six zero bits; it is neither skipped nor
        // reported.
        const std::string::size_type v = alphabet.find(text[i]);
        return v == std::string::npos ? 0u : static_cast<unsigned>(v);
    };
    auto put = [&](unsigned byte) {
        out += '\\';
        out += digits[(byte >> 4) & 0xf];
        out += digits[byte & 0xf];
    };
    // Each group of four characters yields up to three bytes, and the first byte needs two of
    // them, so a single leftover character yields nothing. Traced for QUI=: the values 16, 20 and
    // 8 give 64 + 1 = 0x41 and (320 + 2) & 0xff = 0x42, written as \41\42.
    for (std::string::size_type i = 0; i + 1 < text.size(); i += 4) {
        const unsigned c0 = value(i), c1 = value(i + 1);
        put(((c0 << 2) | ((c1 >> 4) & 3)) & 0xff);
        // Padding, or the end of the text, in third place means that the group held one byte; the
        // same test in fourth place means two.
        if (i + 2 >= text.size() || text[i + 2] == '=')
            break;
        const unsigned c2 = value(i + 2);
        put(((c1 << 4) | ((c2 >> 2) & 0xf)) & 0xff);
        if (i + 3 >= text.size() || text[i + 3] == '=')
            break;
        put(((c2 << 6) | value(i + 3)) & 0xff);
    }
    return out;
}

int get_language_env(std::string& out) {
    const char* language = std::getenv("LANGUAGE");
    if (language == nullptr)
        return -1;
    out = language;
    return 0;
}

int set_locale(const char* locale) {
    if (locale != nullptr) {
        std::string current;
        // LANGUAGE doubles as the record of the locale in force: when it already equals the
        // requested name, setlocale is not called for it again.
        const bool same = get_language_env(current) == 0 && current == locale;
        if (!same) {
            // LANGUAGE is written only after both calls succeed, so a refused locale leaves it as
            // it was and the next request for that name tries again.
            if (std::setlocale(LC_ALL, locale) == nullptr ||
                std::setlocale(LC_TIME, locale) == nullptr) {
                KXCP_ERROR() << "setting locale " << locale << " failed." << std::endl;
                return -1;
            }
            ::setenv("LANGUAGE", locale, 1);
            if (*locale != '\0' && std::strcmp(locale, "C") != 0)
                KXCP_LOG(7, mainLog) << "set locale to '" << locale << "'." << std::endl;
        }
    }
    // LC_ALL also changes the decimal separator, and under some locales 1.5 would be printed as
    // 1,5. Resetting the numeric category keeps number text and parsing the same in every
    // language. For a null locale this is the only effect of the call.
    std::setlocale(LC_NUMERIC, "C");
    return 0;
}
