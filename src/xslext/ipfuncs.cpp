// IPv4 address functions of the panel's namespace: dotted text and numbers,
// netmask checks and the choice of a host name that resolves.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <libxslt/xsltutils.h>

#include "xslext/xslext_internal.h"

namespace {

// The address as a decimal number in text; an empty node-set for what
// inet_addr refuses (255.255.255.255 included: it has the same value).
void push_address_number(xmlXPathParserContext* ctxt, const std::string& text) {
    const in_addr_t address = inet_addr(text.c_str());
    if (address == INADDR_NONE) {
        xslPushNodeSet(ctxt);
        return;
    }
    xslPushString(ctxt, std::to_string(static_cast<unsigned long>(ntohl(address))));
}

void xslIp2Number(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:ip2number", ctxt, nargs, 1, -1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    args.popString(text);
    push_address_number(ctxt, text);
}

// The first address of a list separated by commas, spaces or tabs.
void xslIps2Number(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:ips2number", ctxt, nargs, 1, -1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    args.popString(text);
    push_address_number(ctxt, text.substr(0, text.find_first_of(", \t")));
}

void xslNumber2Ip(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:number2ip", ctxt, nargs, 1, -1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    double value = 0;
    args.popDouble(value);
    const std::int64_t number =
        std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
    in_addr address;
    address.s_addr = htonl(static_cast<std::uint32_t>(number));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    xslPushString(ctxt, text);
}

// True when the mask's set bits are contiguous from the top (0.0.0.0
// included).
void xslValidateNetmask(xmlXPathParserContext* ctxt, int nargs) {
    xsltTransformContext* xslt = xslGetTransformContext(ctxt);
    if (!xslt || xslCheckArgs("qy:validate-netmask", ctxt, nargs, 1, -1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    std::string text;
    args.popString(text);
    const in_addr_t address = inet_addr(text.c_str());
    if (address == INADDR_NONE) {
        xsltTransformError(xslt, nullptr, nullptr, "qy:%s() : invalid netmask format %s",
                           "validate-netmask", text.c_str());
        xslPushBoolean(ctxt, false);
        return;
    }
    const std::uint32_t mask = ntohl(address);
    xslPushBoolean(ctxt, mask == static_cast<std::uint32_t>(-(mask & (0u - mask))));
}

bool resolves(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return false;
    freeaddrinfo(found);
    return true;
}

// validate-location(preferred, ..., last): the first argument that
// resolves, else the last.
void xslValidateLocation(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(2, nargs))
        return;
    std::vector<std::string> names(static_cast<size_t>(nargs));
    for (auto it = names.rbegin(); it != names.rend(); ++it) args.popString(*it);
    for (const std::string& name : names) {
        if (resolves(name)) {
            xslPushString(ctxt, name);
            return;
        }
    }
    xslPushString(ctxt, names.back());
}

_xsltExtEntry entries[] = {
    _xsltExtEntry("ip2number", xslIp2Number),
    _xsltExtEntry("ips2number", xslIps2Number),
    _xsltExtEntry("number2ip", xslNumber2Ip, xslFailResult::string),
    _xsltExtEntry("validate-netmask", xslValidateNetmask, xslFailResult::boolean),
    _xsltExtEntry("validate-location", xslValidateLocation, xslFailResult::string),
};

}  // namespace
