// qy:getreq(), qy:config() and qy:super-user(): the request a stylesheet
// serves, its operator's configuration and the super user's name.
//
// Every transformation receives the XSLT parameters "request", "config" and
// "super-user" as calls of these three functions, so a stylesheet that reads
// $request or $config walks the message's own tree: nothing is copied, and
// the documents are never handed to the transformation to free.
#include <boost/any.hpp>

#include "KXAXML/KXAXML.h"
#include "transform/TransformationManager.h"
#include "transform/utils.h"
#include "xslext/xslext_internal.h"

namespace {

// The request message's document; an empty node-set without one.
void f_getreq(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    TransformationManager* op = xslOperator.get();
    KXAXML* request = op != nullptr ? dynamic_cast<KXAXML*>(op->getRequestDocument()) : nullptr;
    xmlDoc* document = request != nullptr ? request->getDoc() : nullptr;
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(document));
}

// The operator's configuration document; an empty node-set without one.
void f_config(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    xmlDoc* document = nullptr;
    boost::any& value = xslGetValue("ConfigXMLDocument");
    if (xmlDoc** held = boost::any_cast<xmlDoc*>(&value))
        document = *held;
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(document));
}

void f_super_user(xmlXPathParserContext* ctxt, int nargs) {
    if (xslCheckArgs("super-user", ctxt, nargs, 0, 0) != 0)
        return;
    std::string name;
    get_super_user(name);
    xslPushString(ctxt, name);
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("getreq", f_getreq),
    _xsltExtEntry("config", f_config),
    _xsltExtEntry("super-user", f_super_user, xslFailResult::string),
};

}  // namespace
