// Request-flow functions of the request stylesheets: what a running
// request stylesheet tells the webcp operator's request chain.
//
// qy:nextreq(path), qy:response(path), qy:waitfor(id) and qy:asyncreq():
// what a running request stylesheet tells the chain. A path must be a
// stylesheet name under the stylesheet directory ("req/a/b.xsl",
// "screens/x.xsl"); any other is refused with a record and changes nothing.
// Each answers an empty node-set. Outside the web operator (a
// transformation of the xslt operator) they report "cannot get WebCP in
// operator->", which fails the transformation, and change nothing.
// qy:asyncreq() checks no argument count.

#include <string>

#include "transform/StylesheetNames.h"
#include "transform/WebRequestOperator.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "xslext/xslagent.h"

namespace {

// Reads the one string argument of a request-flow function; null (an
// empty node-set pushed) when there is no web request to steer.
WebRequestOperator* flow_argument(xmlXPathParserContext* ctxt, int nargs, std::string& value) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1) != 0 || args.popString(value) != 0)
        return nullptr;
    WebRequestOperator* op = xslWebCP();
    xslPushNodeSet(ctxt);
    return op;
}

bool acceptable_flow_path(WebRequestOperator* op, const char* function, const std::string& path) {
    if (is_safe_stylesheet_name(path) && is_under_directory(op->getXSLDir(), path))
        return true;
    KXCP_ERROR() << function << ": '" << path << "' is not a stylesheet name; ignored."
                 << std::endl;
    return false;
}

void f_nextreq(xmlXPathParserContext* ctxt, int nargs) {
    std::string path;
    if (WebRequestOperator* op = flow_argument(ctxt, nargs, path);
        op != nullptr && acceptable_flow_path(op, "nextreq", path))
        op->setNextRequest(path);
}

void f_response(xmlXPathParserContext* ctxt, int nargs) {
    std::string path;
    if (WebRequestOperator* op = flow_argument(ctxt, nargs, path);
        op != nullptr && acceptable_flow_path(op, "response", path))
        op->setResponse(path);
}

void f_waitfor(xmlXPathParserContext* ctxt, int nargs) {
    std::string id;
    if (WebRequestOperator* op = flow_argument(ctxt, nargs, id))
        op->setWaitFor(id);
}

// Stylesheets call it without arguments; any given are left alone.
void f_asyncreq(xmlXPathParserContext* ctxt, int) {
    if (WebRequestOperator* op = xslWebCP())
        op->setAsyncRequest(1);
    xslPushNodeSet(ctxt);
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("nextreq", f_nextreq),
    _xsltExtEntry("response", f_response),
    _xsltExtEntry("waitfor", f_waitfor),
    _xsltExtEntry("asyncreq", f_asyncreq),
};

}  // namespace
