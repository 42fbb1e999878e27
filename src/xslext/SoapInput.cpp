// The "soap://" input callbacks and their guarded HTTP exchange (see the
// header).
#include "xslext/SoapInput.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/any.hpp>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>

#include "KXLCore/vLog.h"
#include "xslext/XslextSettings.h"
#include "xslext/xslext_internal.h"

namespace {

const int kMaxRedirects = 5;
const long kDefaultMaxBody = 4L << 20;
const long kDefaultTimeout = 30;

// The answer's body, read by the parser.
struct SoapAnswer {
    std::string body;
    // Count of bytes already handed out. It never passes body.size(), which keeps the subtraction
    // in soapRead from wrapping around.
    size_t at = 0;
};

struct Target {
    std::string host;
    int port = 80;
    std::string path;  // path and query, "/" at least
};

// Deleter for unique_ptr, so that the parsed URI is freed on the throwing paths of parse_target
// too.
struct UriFree {
    void operator()(xmlURI* uri) const { xmlFreeURI(uri); }
};

// An http URL as host, port and request path; throws when it is none.
Target parse_target(const std::string& url) {
    std::unique_ptr<xmlURI, UriFree> uri(xmlParseURI(url.c_str()));
    // The scheme is compared with case, and an empty host is refused like a missing one.
    if (!uri || !uri->scheme || std::strcmp(uri->scheme, "http") != 0 || !uri->server ||
        !*uri->server)
        throw std::runtime_error("not an http URL");
    Target target;
    target.host = uri->server;
    if (uri->port > 0)
        target.port = uri->port;
    if (uri->port < 0 || uri->port > 65535)
        throw std::runtime_error("bad port");
    // The request path: everything after the authority, as written.
    const size_t authority = url.find("//");
    const size_t slash = url.find('/', authority + 2);
    target.path = slash == std::string::npos ? "/" : url.substr(slash);
    const size_t fragment = target.path.find('#');
    if (fragment != std::string::npos)
        target.path.erase(fragment);
    // The path goes into the request line as it is; a space or line break there would end the path
    // early or start a header line.
    if (target.path.find_first_of(" \r\n\t") != std::string::npos)
        throw std::runtime_error("bad request path");
    return target;
}

bool allowed(const Target& target) {
    // The port is always part of the comparison, so an entry must read "host:80" even for the
    // default port. The match is exact and case-sensitive, and an empty list allows nothing.
    const std::string wanted = target.host + ":" + std::to_string(target.port);
    for (const std::string& entry : xslext_settings("xslext/http-document/allow"))
        if (entry == wanted)
            return true;
    return false;
}

// RFC 7230 token characters.
bool is_token(const std::string& text) {
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!(std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    return true;
}

// The header lines, each checked; throws for a bare CR, LF or NUL.
std::string checked_headers(const std::string& headers) {
    std::string out;
    size_t at = 0;
    while (at < headers.size()) {
        size_t end = headers.find("\r\n", at);
        const std::string line =
            headers.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Lines were split at "\r\n", so a CR or LF still found here stands alone. The explicit
        // length 3 keeps the NUL in the searched set; without it the string would end before the
        // NUL.
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw std::runtime_error("header line with CR or LF");
        // Empty lines are dropped because one would end the header early and turn the rest into
        // body. "A: 1\r\n\r\nB: 2" comes out as "A: 1\r\nB: 2\r\n", the last line gaining its
        // missing end.
        if (!line.empty())
            out += line + "\r\n";
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return out;
}

// One non-blocking TCP connection, used for a single request and its answer. The deadline is fixed
// at construction, and the waits for connecting, sending and receiving all draw on that same
// budget.
class Connection {
public:
    Connection(const Target& target, int timeout)
        : m_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(timeout)) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints,
                          &found) != 0)
            throw std::runtime_error("cannot resolve " + target.host);
        for (addrinfo* a = found; a && m_fd < 0; a = a->ai_next) {
            m_fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            a->ai_protocol);
            if (m_fd < 0)
                continue;
            // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when
            // the attempt ends, well or badly, so connected() must be asked after the wait.
            if (::connect(m_fd, a->ai_addr, a->ai_addrlen) == 0 ||
                (errno == EINPROGRESS && wait(POLLOUT) && connected()))
                break;
            ::close(m_fd);
            // Back to -1, so that the loop goes on to the next address and the test below sees a
            // failure when no address is left.
            m_fd = -1;
        }
        ::freeaddrinfo(found);
        if (m_fd < 0)
            throw std::runtime_error("cannot connect");
    }
    ~Connection() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would close it twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the bytes, hence the loop over done. MSG_NOSIGNAL makes a
            // peer that has closed show up as an error here instead of a SIGPIPE that would end
            // the process.
            const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (n < 0 && errno == EAGAIN && wait(POLLOUT))
                continue;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                throw std::runtime_error("cannot send the request");
        }
    }

    // The whole answer until the peer closes, at most limit bytes of body
    // after the header.
    std::string receive(size_t limit) {
        std::string in;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                in.append(buffer, static_cast<size_t>(n));
                const size_t header = in.find("\r\n\r\n");
                // Until the header's end is seen, 65536 bytes are granted on top of limit;
                // afterwards the bound is exact. With limit 4194304 and the header's end found at
                // 200, more than 4194508 bytes in total are refused.
                if (in.size() > limit + (header == std::string::npos ? 65536 : header + 4))
                    throw std::runtime_error("answer too large");
            } else if (n == 0) {
                return in;
            } else if (errno == EINTR || (errno == EAGAIN && wait(POLLIN))) {
                continue;
            } else {
                throw std::runtime_error("cannot read the answer");
            }
        }
    }

private:
    bool wait(short events) {
        // The time left is worked out anew for each wait, so repeated waits cannot stretch the
        // total. With a timeout of 30 seconds and 12 already gone, poll gets about 18000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              m_deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            throw std::runtime_error("timed out");
        pollfd p{m_fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready == 0)
            throw std::runtime_error("timed out");
        // An interrupted poll counts as success: send and receive simply try their call again and
        // come back here if it would still block.
        return ready > 0 || errno == EINTR;
    }
    bool connected() const {
        // SO_ERROR holds the outcome of the finished connect; 0 means it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    int m_fd = -1;
    std::chrono::steady_clock::time_point m_deadline;
};

// The value of a header of the answer's head (names without regard to
// case); empty when absent.
std::string header_value(const std::string& head, const char* name) {
    const size_t length = std::strlen(name);
    // Starting at the first line end skips the status line. The head comes without its closing
    // blank line, so the last header has no "\r\n" and runs to the end of the string.
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t start = at + 2;
        const size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
        // The colon must follow the name directly, so a longer header that merely begins with the
        // name does not match. For "Location: /b" the length is 8, line[8] is the colon, and the
        // value starts at 10, behind the blank.
        if (line.size() > length && line[length] == ':' &&
            strncasecmp(line.c_str(), name, length) == 0) {
            size_t from = length + 1;
            while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
            return line.substr(from);
        }
        at = end;
    }
    return std::string();
}

// The body of the answer to the request, following allowed redirects.
std::string fetch(std::string url, const SoapRequest& request) {
    const std::string method = request.method.empty() ? "GET" : request.method;
    if (!is_token(method))
        throw std::runtime_error("method is not a token");
    // Method and headers are checked once, before any connection is made, and reused unchanged for
    // each redirect.
    const std::string headers = checked_headers(request.headers);
    const long limit = xslext_number("xslext/http-document/max-body", kDefaultMaxBody);
    const long timeout = xslext_number("xslext/http-document/timeout", kDefaultTimeout);
    for (int redirects = 0;; ++redirects) {
        const Target target = parse_target(url);
        // This stands inside the loop and before the connection, so a redirect target passes the
        // same check as the first URL.
        if (!allowed(target))
            throw std::runtime_error("host " + target.host + ":" + std::to_string(target.port) +
                                     " is not allowed");
        // A new connection for each hop also means a new deadline: the timeout applies to one hop,
        // not to the whole chain.
        Connection connection(target, static_cast<int>(timeout));
        std::string out = method + " " + target.path + " HTTP/1.0\r\nHost: " + target.host;
        if (target.port != 80)
            out += ":" + std::to_string(target.port);
        // HTTP/1.0 with "Connection: close" lets the end of the stream mark the end of the body,
        // which receive relies on. Each line in headers brings its own "\r\n", so the one added
        // after them forms the blank line before the body.
        out += "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
               std::to_string(request.body.size()) + "\r\nConnection: close\r\n" + headers +
               "\r\n" + request.body;
        connection.send(out);
        const std::string answer = connection.receive(static_cast<size_t>(limit));
        const size_t end = answer.find("\r\n\r\n");
        if (answer.compare(0, 5, "HTTP/") != 0 || end == std::string::npos)
            throw std::runtime_error("not an HTTP answer");
        const std::string head = answer.substr(0, end);
        const size_t space = head.find(' ');
        // "HTTP/1.1 302 Found" has its space at 8, and atoi stops behind the digits, giving 302. A
        // status line without a space gives 0.
        const int status = space == std::string::npos ? 0 : std::atoi(head.c_str() + space + 1);
        const std::string location = header_value(head, "Location");
        // Any other answer, including a 404 or a 3xx without Location, is returned below as the
        // document's body.
        if (status >= 300 && status < 400 && !location.empty()) {
            // The first request runs with redirects at 0, so up to six requests are sent; a
            // redirect in answer to the sixth fails.
            if (redirects >= kMaxRedirects)
                throw std::runtime_error("too many redirects");
            xmlChar* resolved = xmlBuildURI(reinterpret_cast<const xmlChar*>(location.c_str()),
                                            reinterpret_cast<const xmlChar*>(url.c_str()));
            if (!resolved)
                throw std::runtime_error("bad redirect");
            url = reinterpret_cast<const char*>(resolved);
            xmlFree(resolved);
            continue;
        }
        return answer.substr(end + 4);
    }
}

}  // namespace

SoapRequest& currentSoapRequest() {
    boost::any& value = xslGetValue("RemoteDocumentDetails");
    // The pointer form of any_cast gives null when the value is empty or holds another type. A
    // fresh record then replaces it, so the reference cast below cannot throw.
    if (!boost::any_cast<SoapRequest>(&value))
        value = SoapRequest();
    return boost::any_cast<SoapRequest&>(value);
}

// The entity loader asks this as well, and passes matching names on without looking for a file.
int soapMatch(const char* URI) {
    return URI && std::strncmp(URI, "soap://", 7) == 0 ? 1 : 0;
}

void* soapOpen(const char* URI) {
    // The request record belongs to a transformation, so this test must come before
    // currentSoapRequest.
    if (!xslTransformation.get()) {
        KXCP_ERROR() << "refused to open " << (URI ? URI : "") << " outside a transformation"
                     << std::endl;
        return nullptr;
    }
    SoapRequest& request = currentSoapRequest();
    const std::string url = request.url;
    // Cleared before the exchange, so the request is used up even when it fails, and a second open
    // finds no URL.
    request.url.clear();
    if (url.empty()) {
        xslErrorStream() << "unsupported kind of call with " << (URI ? URI : "") << " inside "
                         << "soapOpen" << std::endl;
        return nullptr;
    }
    // The caller is libxml2, which is C code, so exceptions have to end here.
    try {
        auto answer = std::make_unique<SoapAnswer>();
        answer->body = fetch(url, request);
        // Ownership passes to libxml2, which gives the pointer back to soapClose.
        return answer.release();
    } catch (const std::exception& e) {
        KXCP_ERROR() << "remote document " << url << " refused or failed: " << e.what()
                     << std::endl;
        xslErrorStream() << "failed to open connection to URL " << url << " inside "
                         << "soapOpen: " << e.what() << std::endl;
        return nullptr;
    }
}

int soapRead(void* context, char* buffer, int len) {
    auto* answer = static_cast<SoapAnswer*>(context);
    if (!answer || len < 0)
        return -1;
    // Returns 0 once the body is used up, which the parser takes as the end. A body of 10 bytes
    // read with len 4 gives 4, 4, 2, then 0.
    const size_t n = std::min(static_cast<size_t>(len), answer->body.size() - answer->at);
    std::memcpy(buffer, answer->body.data() + answer->at, n);
    answer->at += n;
    return static_cast<int>(n);
}

int soapClose(void* context) {
    delete static_cast<SoapAnswer*>(context);
    return 0;
}

int registerSoapInputCallbacks() {
    // libxml2 returns the slot number of the new callbacks, or -1 when its table is full; callers
    // get only 0 or -1.
    return xmlRegisterInputCallbacks(soapMatch, soapOpen, soapRead, soapClose) < 0 ? -1 : 0;
}
