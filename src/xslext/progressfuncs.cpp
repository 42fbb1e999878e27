// Progress reporting functions: a request stylesheet that runs a long task
// in steps tells how far it has come with qy:report-progress (a message
// text) or qy:report-progress-ex (an info record as XML). Each call builds
// one progress record for the request being served, writes it into the
// agent's operation log (op_log put_ops, which the event watcher turns into
// the lines pages poll) and tells the operator (reportProgress).
//
// The environments the task works on become operands of the record: each
// environment's description from the shared environment cache, and, once
// for each parent of an environment that is not a plain environment (a
// container's node), the parent's description named "source_env". The
// descriptions are kept for the transformation ("add_task_operand_list"),
// so a stylesheet that reports many times reads each environment once.
//
// Both functions answer an empty node-set, whatever happened.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "application/KXCPApplication.h"
#include "KXLAgents/KXLOpLog.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLInfo.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "xslext/xslagent.h"
#include "xslext/xslext_internal.h"

namespace {

// The type of a plain environment (a node); anything else has a parent
// that hosts it.
const char* const kPlainEnvironmentType = "node";

struct progress_env_info {
    KXL::KXLEnvInfo info;
    KXL::KXLEnvType type;
    KXL::KXLEID eid;
    KXL::KXLEID parent;
};

typedef std::map<KXL::KXLEID, progress_env_info> OperandCache;

// An environment's description: named "env", its ID as the message, its
// type, parent and status as parameters.
KXL::KXLEnvInfo describe(const KXL::KXLEnv& env) {
    KXL::KXLEnvInfo info(env.getEID().toString(), "env");
    info.addParameter(KXL::KXLInfo(env.getType().c_str(), "type"));
    info.addParameter(KXL::KXLInfo(env.getParentEID().toString(), "parent"));
    info.addParameter(KXL::KXLInfo(std::to_string(env.getStatus().getState()), "state"));
    info.addParameter(KXL::KXLInfo(std::to_string(env.getStatus().getTransition()), "transition"));
    return info;
}

class progress_reporter {
public:
    progress_reporter() : m_data(std::string()) {}

    int readArguments(XPathArgumentReader& args, int nargs);
    void collectOperands();
    void send();

    KXL::KXLRequestProgressData& data() { return m_data; }

private:
    KXL::KXLInfo* operandInfo(const KXL::KXLEID& eid,
                              const KXL::KXLEnvCache::EnvValuesList& environments,
                              OperandCache& cache);

    std::string m_name;
    KXL::KXLRequestProgressData m_data;
};

// Arguments 6 down to 2: child ID, environments, name, second and first
// number; the request ID and session from the operator.
int progress_reporter::readArguments(XPathArgumentReader& args, int nargs) {
    if (args.checkArgs(4, 6) != 0)
        return -1;
    if (nargs == 6) {
        std::string child;
        args.popString(child);
        m_data.info.addParameter(KXL::KXLInfo(child, "child_id", false));
    }
    if (nargs >= 5) {
        std::set<KXL::KXLEID> eids;
        args.popEIDs(eids);
        m_data.environments.insert(eids.begin(), eids.end());
    }
    args.popString(m_name);
    m_data.operation = "xslt." + m_name;
    int second = 0, first = 0;
    args.popNumber(second);
    args.popNumber(first);
    m_data.progress = first;
    m_data.status = second;
    TransformationManager* op = xslOperator.get();
    if (op == nullptr)
        return 0;
    if (KXL::KXLMessage* request = op->getRequestDocument())
        request->getID(m_data.requestID);
    if (Session* session = op->getSession())
        m_data.sessionID = KXL::KXLSessionID(session->getSessionID());
    return 0;
}

KXL::KXLInfo* progress_reporter::operandInfo(const KXL::KXLEID& eid,
                                             const KXL::KXLEnvCache::EnvValuesList& environments,
                                             OperandCache& cache) {
    progress_env_info& entry = cache[eid];
    if (!entry.parent.isValid()) {
        boost::shared_ptr<const KXL::KXLEnv> env = environments.getEnv(eid);
        if (!env)
            return nullptr;
        entry.eid = eid;
        entry.info = describe(*env);
        entry.type = env->getType();
        entry.parent = env->getParentEID();
    }
    return &entry.info;
}

void progress_reporter::collectOperands() {
    auto environments = KXCPApplicationPrototype::instance()->getEnvList();
    if (!environments)
        return;
    boost::any& value = xslGetValue("add_task_operand_list");
    if (value.empty())
        value = OperandCache();
    OperandCache* cache = boost::any_cast<OperandCache>(&value);
    if (cache == nullptr)
        return;
    std::set<KXL::KXLEID> parents;
    for (const KXL::KXLEID& eid : m_data.environments) {
        KXL::KXLInfo* info = operandInfo(eid, *environments, *cache);
        if (info == nullptr)
            continue;
        m_data.info.addParameter(*info);
        const progress_env_info& entry = (*cache)[eid];
        if (std::string(entry.type.c_str()) != kPlainEnvironmentType && entry.parent.isValid())
            parents.insert(entry.parent);
    }
    for (const KXL::KXLEID& parent : parents) {
        if (KXL::KXLInfo* info = operandInfo(parent, *environments, *cache)) {
            info->setName("source_env");
            m_data.info.addParameter(*info);
        }
    }
}

void progress_reporter::send() {
    TransformationManager* op = xslOperator.get();
    if (op == nullptr)
        return;
    const bool veAuth = op->isVeAuthEnabled();
    op->setVeAuthEnabled(false);
    {
        KXL::KXLOpLogAgent oplog(KXL::KXLEID::EID_INVALID,
                                 KXL::KXLAccessProviderSP(op->getSyncAccess().get()));
        if (oplog.putOps(std::vector<KXL::KXLRequestProgressData>{m_data}) != 0)
            KXCPLogStream(-1, mainLog) << "void<unnamed>::progress_reporter::send() at "
                                       << "progressfuncs.cpp : KXLOpLogAgent::putOps has failed."
                                       << " error is '%m'." << std::endl;
    }
    op->setVeAuthEnabled(veAuth);
    KXL::KXLMessage* request = op->getRequestDocument();
    KXL::KXLIteratorPtr it(request != nullptr ? request->newIterator() : nullptr);
    if (it)
        op->reportProgress(it.get(), m_data.info, m_data.progress, m_data.status, m_name,
                           m_data.environments);
}

// report-progress(message, first, second, name, eids?, child?)
void xslReportProgress(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    progress_reporter reporter;
    if (reporter.readArguments(args, nargs) == 0) {
        std::string message;
        args.popString(message);
        reporter.data().info.addToMessage(message);
        reporter.collectOperands();
        reporter.send();
    }
    xslPushNodeSet(ctxt);
}

// report-progress-ex(info, first, second, name, eids?, child?): info is the
// children of an info record (name, message, parameters ...).
void xslReportProgressEx(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    progress_reporter reporter;
    if (reporter.readArguments(args, nargs) == 0) {
        DataPacket packet = nodes_to_data_packet(args);
        if (packet) {
            KXL::KXLInfo read;
            const int result = packet.data->getObject(read, KXL::KXLInfo::Reader(), 0);
            // What the arguments gave (the child ID) stays beside what was read.
            for (const auto& parameter : reporter.data().info.getParameters())
                read.addParameter(parameter.second);
            reporter.data().info = read;
            reporter.collectOperands();
            if (result == 0)
                reporter.send();
        }
    }
    xslPushNodeSet(ctxt);
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("report-progress", xslReportProgress),
    _xsltExtEntry("report-progress-ex", xslReportProgressEx),
};

}  // namespace
