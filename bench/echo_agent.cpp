// A minimal management agent for the agent-link benchmark: it answers every
// request with its data part, as the real agent's cheapest service would.
//
// One thread, one poll loop over the listening local socket and every
// accepted link. Each link is first greeted the way the agent greets (a
// packet from "kxagent" addressed to "agentconn<N>", the link's name); then
// every NUL-framed message is parsed with libxml2 and turned into its answer
// in place: the ID stays, the answer goes to the request's origin, comes
// from "echo", has type 0, and keeps only the "cookie" (where the daemon
// parks its routing) and "data" children. Parsing and serialising each
// message is what any agent does, so the direct path of the benchmark pays
// the same agent-side cost as the path through the daemon.
//
// No log-on is asked for (a local-socket link needs none). Messages that do
// not parse are skipped. A link that ends is dropped; the loop ends when the
// listening socket is shut down or the process is killed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "KXAXML/XmlTree.h"

namespace {

constexpr std::size_t kMaxMessage = 64u << 20;

struct BufferDeleter {
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
typedef std::unique_ptr<xmlBuffer, BufferDeleter> BufferPtr;

struct EchoLink {
    int fd;
    std::string in;
    std::string out;
};

// The answer to one request text (without its NUL); empty when the text is
// not a packet.
std::string answer_of(const char* text, std::size_t length) {
    XmlDocPtr doc(xmlReadMemory(text, static_cast<int>(length), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS));
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (root == nullptr || xmlStrcmp(root->name, to_xml("packet")) != 0)
        return std::string();

    xmlChar* origin = xmlGetProp(root, to_xml("origin"));
    if (origin != nullptr) {
        xmlSetProp(root, to_xml("target"), origin);
        xmlFree(origin);
    } else {
        xmlUnsetProp(root, to_xml("target"));
    }
    xmlSetProp(root, to_xml("origin"), to_xml("echo"));
    xmlSetProp(root, to_xml("type"), to_xml("0"));
    xmlUnsetProp(root, to_xml("timeout"));

    for (xmlNode* child = root->children; child != nullptr;) {
        xmlNode* next = child->next;
        const bool keep =
            child->type == XML_ELEMENT_NODE && (xmlStrcmp(child->name, to_xml("data")) == 0 ||
                                                xmlStrcmp(child->name, to_xml("cookie")) == 0);
        if (!keep) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }

    BufferPtr buffer(xmlBufferCreate());
    if (!buffer || xmlNodeDump(buffer.get(), doc.get(), root, 0, 0) < 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

// Answers every complete message in the link's input; false when the link
// must end (a message past the size limit).
bool serve_input(EchoLink& link) {
    std::size_t begin = 0;
    for (;;) {
        const std::size_t nul = link.in.find('\0', begin);
        if (nul == std::string::npos)
            break;
        const std::string answer = answer_of(link.in.data() + begin, nul - begin);
        if (!answer.empty()) {
            link.out += answer;
            link.out += '\0';
        }
        begin = nul + 1;
    }
    link.in.erase(0, begin);
    return link.in.size() <= kMaxMessage;
}

// Writes what the link has queued; false when the link has ended.
bool flush_output(EchoLink& link) {
    while (!link.out.empty()) {
        const ssize_t n = ::send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0)
            return false;
        link.out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what has arrived and answers it; false when the link has ended.
bool read_input(EchoLink& link) {
    char chunk[65536];
    const ssize_t n = ::recv(link.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    if (n <= 0)
        return false;
    link.in.append(chunk, static_cast<std::size_t>(n));
    return serve_input(link);
}

}  // namespace

// Serves links accepted on listenFd until it is shut down; 0 then, -1 when
// poll fails.
int run_echo_agent(int listenFd) {
    xmlInitParser();
    std::vector<EchoLink> links;
    int greeted = 0;
    for (;;) {
        std::vector<pollfd> polls{{listenFd, POLLIN, 0}};
        for (const EchoLink& link : links)
            polls.push_back(
                {link.fd, static_cast<short>(POLLIN | (link.out.empty() ? 0 : POLLOUT)), 0});
        if (poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (polls[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            break;
        std::vector<EchoLink> alive;
        for (std::size_t i = 0; i < links.size(); ++i) {
            EchoLink& link = links[i];
            const short events = polls[i + 1].revents;
            bool ok = true;
            if (events & (POLLIN | POLLHUP | POLLERR))
                ok = read_input(link);
            if (ok)
                ok = flush_output(link);
            if (ok)
                alive.push_back(std::move(link));
            else
                close(link.fd);
        }
        links.swap(alive);
        if (polls[0].revents & POLLIN) {
            const int fd = accept(listenFd, nullptr, nullptr);
            if (fd < 0)
                continue;
            EchoLink link{fd, std::string(), std::string()};
            link.out =
                "<packet version=\"4.5.0\" type=\"0\" origin=\"kxagent\" target=\"agentconn" +
                std::to_string(++greeted) + "\"/>";
            link.out += '\0';
            if (flush_output(link))
                links.push_back(std::move(link));
            else
                close(fd);
        }
    }
    for (const EchoLink& link : links) close(link.fd);
    return 0;
}
