// Environment data functions: what the panel knows about environments
// (nodes, containers, virtual machines).
//
//   qy:envstate(refresh?), qy:envtransition(refresh?)
//       state and transition of the session's environment, from the web
//       operator's small cache (refresh, or an empty cache, reads them from
//       the shared environment cache first); "" without an environment;
//   qy:envsetstate(text), qy:envsettransition(text)
//       overwrite that cache;
//   qy:envinfo(eids, flag?)
//       one description document per environment, built from the shared
//       environment cache once per transformation ("envinfo"); an
//       environment the cache does not know is described as absent (state
//       1, transition 0, no configuration);
//   qy:veconfig(), qy:veconfig-totext()
//       retired: an error record, no value.
//
// A description is a packet holding "env": eid, parent, type, status
// (state, transition) and a copy of the configuration element. Its level-6
// record shows it with secrets masked and long texts cut.
#include <map>
#include <set>
#include <string>

#include <boost/any.hpp>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPTimeProfile.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLEnv.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "agent/MessageDump.h"
#include "transform/WebRequestOperator.h"
#include "KXLCore/vLog.h"
#include "xslext/xslagent.h"
#include "xslext/xslext_internal.h"

namespace {

typedef std::map<KXL::KXLEID, xmlDoc*> EnvInfoDocuments;

// envstate(refresh?) and envtransition(refresh?).
void env_status(xmlXPathParserContext* ctxt, int nargs, const char* label, bool wantState) {
    if (!xslDirectArgs(label, ctxt, nargs, 0, 1))
        return;
    if (nargs == 1)
        xmlXPathFreeObject(valuePop(ctxt));
    WebRequestOperator* op = xslWebCP();
    if (op == nullptr) {
        xslPushString(ctxt, std::string());
        return;
    }
    std::string state, transition;
    if (op->getVEStatus(state, transition, nargs == 1) != 0) {
        ctxt->error = XPATH_INVALID_ARITY;
        return;
    }
    xslPushString(ctxt, wantState ? state : transition);
}

void xslVEState(xmlXPathParserContext* ctxt, int nargs) {
    env_status(ctxt, nargs, "vestate", true);
}

void xslVETransition(xmlXPathParserContext* ctxt, int nargs) {
    env_status(ctxt, nargs, "vetransition", false);
}

// envsetstate(text) and envsettransition(text).
void env_set(xmlXPathParserContext* ctxt, int nargs, bool state) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1) != 0)
        return;
    std::string text;
    args.popString(text);
    if (WebRequestOperator* op = xslWebCP())
        state ? op->setVEState(text) : op->setVETransition(text);
    xslPushNodeSet(ctxt);
}

void xslVESetState(xmlXPathParserContext* ctxt, int nargs) {
    env_set(ctxt, nargs, true);
}

void xslVESetTransition(xmlXPathParserContext* ctxt, int nargs) {
    env_set(ctxt, nargs, false);
}

// The environment under the iterator's current element.
int write_environment(KXL::KXLMessageIterator& it, const KXL::KXLEnv& env) {
    if (it.putValue(env.getEID().toString(), KXL::elem::eid) != 0 ||
        it.putValue(env.getParentEID().toString(), KXL::elem::parent) != 0 ||
        it.putValue(std::string(env.getType().c_str()), KXL::elem::type) != 0 ||
        it.newChild(KXL::elem::status) != 0)
        return -1;
    const bool written = it.putValue(env.getStatus().getState(), KXL::elem::state) == 0 &&
                         it.putValue(env.getStatus().getTransition(), KXL::elem::transition) == 0;
    it.seekParent();
    if (!written)
        return -1;
    const KXL::KXLMessageIterator* config = env.getConfig().iterator();
    return config != nullptr ? it.copyToChild(config) : 0;
}

// The description document of one environment, handed to the
// transformation; null when it cannot be made.
xmlDoc* describe(const KXL::KXLEID& eid, const KXL::KXLEnv& env) {
    KXL::auto_destroy<KXL::KXLMessage> message(new KXAXML());
    KXL::KXLIteratorPtr it;
    if (message->create(nullptr) == 0)
        it.reset(message->newIterator());
    if (!it || it->newChild(std::string("env")) != 0 || write_environment(*it, env) != 0) {
        KXCP_ERROR() << "cannot describe environment " << eid.toString() << std::endl;
        return nullptr;
    }
    if (mainLog.accepts(6))
        KXCP_LOG(6, mainLog) << "Environment qy:envinfo('" << eid.toString() << "') => "
                             << xslLogValue("envinfo", dump_message(*message)) << std::endl;
    return xmlDocFromKXAMsg(message.get());
}

EnvInfoDocuments* documents_of_transformation() {
    boost::any& value = xslGetValue("envinfo");
    if (value.empty())
        value = EnvInfoDocuments();
    return boost::any_cast<EnvInfoDocuments>(&value);
}

// envinfo(eids, flag?): the cached documents first, then the new ones.
void xslEnvInfo(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0)
        return;
    bool flag = false;
    if (nargs == 2)
        args.popBoolean(flag);  // read for the call's shape; changes nothing
    std::set<KXL::KXLEID> eids;
    if (args.popEIDs(eids) != 0)
        return;
    std::string names;
    for (const KXL::KXLEID& eid : eids) names += (names.empty() ? "" : ",") + eid.toString();
    KXCPTimeProfileScope profile("ext:qy:envinfo:" + names);

    xmlXPathObject* result = xmlXPathNewNodeSet(nullptr);
    EnvInfoDocuments* documents = documents_of_transformation();
    std::set<KXL::KXLEID> missing;
    for (const KXL::KXLEID& eid : eids) {
        auto found = documents != nullptr ? documents->find(eid) : EnvInfoDocuments::iterator();
        if (documents != nullptr && found != documents->end())
            xmlXPathNodeSetAdd(result->nodesetval, reinterpret_cast<xmlNode*>(found->second));
        else
            missing.insert(eid);
    }
    if (!missing.empty()) {
        auto environments = KXCPApplicationPrototype::instance()->getEnvList();
        if (!environments) {
            xslErrorStream() << "cannot open environments cache" << std::endl;
            missing.clear();
        }
        for (const KXL::KXLEID& eid : missing) {
            if (!eid.isValid())
                continue;
            boost::shared_ptr<const KXL::KXLEnv> env = environments->getEnv(eid);
            KXL::KXLEnv absent(eid, KXL::KXLEnvConfig());
            absent.setStatus(KXL::KXLEnvStatus(1, 0));
            xmlDoc* doc = describe(eid, env ? *env : absent);
            if (doc == nullptr)
                continue;
            if (documents != nullptr)
                (*documents)[eid] = doc;
            xmlXPathNodeSetAdd(result->nodesetval, reinterpret_cast<xmlNode*>(doc));
        }
    }
    valuePush(ctxt, result);
}

void retired(const char* signature) {
    KXCPLogStream(-1, mainLog) << signature << " at envfuncs.cpp : is not supported any more."
                               << std::endl;
}

void xslVeConfig(xmlXPathParserContext*, int) {
    retired("void xslVeConfig(xmlXPathParserContext*, int)");
}

void xslVeConfig2Text(xmlXPathParserContext*, int) {
    retired("void xslVeConfig2Text(xmlXPathParserContext*, int)");
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("envsetstate", xslVESetState),
    _xsltExtEntry("envsettransition", xslVESetTransition),
    _xsltExtEntry("veconfig", xslVeConfig),
    _xsltExtEntry("veconfig-totext", xslVeConfig2Text),
    _xsltExtEntry("envinfo", xslEnvInfo),
    _xsltExtEntry("envstate", xslVEState, xslFailResult::string),
    _xsltExtEntry("envtransition", xslVETransition, xslFailResult::string),
};

}  // namespace
