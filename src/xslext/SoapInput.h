// libxml2 input callbacks of the private "soap://" scheme, and the HTTP
// exchange behind them.
//
// qy:http-document keeps its request (method, URL, header lines, body) in
// the transformation's named value "RemoteDocumentDetails" and loads the
// URL with its scheme replaced by "soap"; soapOpen takes the stored URL
// (one call serves one open), runs the exchange and hands the answer's body
// to the parser through soapRead. A "soap://" name opened without a stored
// request (document('soap://...'), or outside any transformation) fails.
//
// The exchange is guarded, since the stylesheet chooses what is sent where:
//   - only "http" URLs whose host:port the configuration allows
//     ("xslext/http-document/allow"; none by default) are reached;
//   - a redirect is followed only to an allowed target (at most 5);
//   - no proxy from the environment is used;
//   - the method must be an HTTP token, header lines may hold no CR, LF or
//     NUL of their own;
//   - the body read is capped ("xslext/http-document/max-body", 4 MiB) and
//     every network wait is bounded ("timeout", 30 s).
// libxml2's nano-HTTP client follows redirects by itself, to any host, so
// the exchange is a small HTTP/1.0 client of our own.
#pragma once

#include <string>

// One remote document request; stored by value in the transformation.
struct SoapRequest {
    std::string url;      // as the stylesheet gave it; taken by the open
    std::string soapUrl;  // the same with the scheme "soap"
    std::string body;
    std::string method;   // empty: GET
    std::string headers;  // lines, each ending with "\r\n"
};

// 1 when URI begins with "soap://" (case-sensitive), else 0.
int soapMatch(const char* URI);
// The exchange's answer, or null (reported on the error stream).
void* soapOpen(const char* URI);
int soapRead(void* context, char* buffer, int len);
int soapClose(void* context);

// Registers the four callbacks with libxml2 (tried before the ones
// registered earlier).
int registerSoapInputCallbacks();

// The request record of the current transformation (created on first use).
SoapRequest& currentSoapRequest();
