// A test-only pooled operator "echo", registered by the test copy of the
// daemon (qorhbd-test) and by the routing benchmark, never by qorhbd.
//
// Commands (children of /data, or of /data/echo):
//   <repeat><text>T</text></repeat>  reply: /data/text = T, /data/pid = worker's pid
//   <pid/>                         reply: /data/pid
//   <sleep><ms>N</ms><pidfile>P</pidfile><until>F</until></sleep>
//                                  writes the worker's pid to P (when given;
//                                  whole: a reader that sees P sees the pid),
//                                  sleeps N milliseconds, or, with F, until
//                                  the file F exists (N at most: a hold the
//                                  test ends when it chooses), then answers
//                                  like pid
//   <trace><text>T</text></trace>  writes T at level 7 on the transformation
//                                  log, inside a time-profile scope
//                                  "echo_trace"; reply: /data/pid and
//                                  /data/agent_level (the framework's
//                                  debug level the worker holds)
// Include this header in exactly one translation unit of a program and call
// kxcp_register_echo_operator() from a static initialiser there.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "KXLControl/KXLOpFactory.h"
#include "KXLCore/KXLProcess.h"
#include "KXLCore/vLog.h"
#include "application/KXCPTimeProfile.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLMessageIterator.h"

class KXCPEchoOperator : public KXL::KXLOperatorDemandPrototype {
public:
    KXCPEchoOperator() {
        addMethod("repeat", KXLOpMethodInfo(&KXCPEchoOperator::methodRepeat, 100, 0));
        addMethod("pid", KXLOpMethodInfo(&KXCPEchoOperator::methodPid, 100, 0));
        addMethod("sleep", KXLOpMethodInfo(&KXCPEchoOperator::methodSleep, 100, 0));
        addMethod("trace", KXLOpMethodInfo(&KXCPEchoOperator::methodTrace, 100, 0));
    }

    // What a worker writes and holds as its configuration says: the level
    // and directory of its logs, profiling, the framework's debug level.
    int methodTrace(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
        std::string text;
        request->getValue(text, "text");
        {
            KXCPTimeProfileScope profiled("echo_trace");
            KXCP_LOG(7, transformationLog) << text << std::endl;
        }
        if (reply != nullptr)
            reply->putValue(KXL::debug_level, "agent_level");
        return methodPid(request, reply);
    }

    int methodRepeat(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
        std::string text;
        request->getValue(text, "text");
        if (reply == nullptr)
            return 0;
        reply->putValue(text, "text");
        return methodPid(request, reply);
    }

    int methodPid(KXL::KXLMessageIterator*, KXL::KXLMessageIterator* reply) {
        if (reply != nullptr)
            reply->putValue(static_cast<int>(getpid()), "pid");
        return 0;
    }

    int methodSleep(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
        int ms = 0;
        std::string pidfile;
        std::string until;
        request->getValue(ms, "ms");
        request->getValue(until, "until");
        if (request->getValue(pidfile, "pidfile") == 0 && !pidfile.empty())
            writeWhole(pidfile, std::to_string(getpid()));
        if (until.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(ms, 0)));
        else
            sleepUntil(until, ms);
        return methodPid(request, reply);
    }

private:
    // Waits for path to exist, ms milliseconds at most.
    static void sleepUntil(const std::string& path, int ms) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        std::error_code ignored;
        while (!std::filesystem::exists(path, ignored) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Writes text to a file beside path and renames it there: path appears
    // with its whole content, never empty or in part.
    static void writeWhole(const std::string& path, const std::string& text) {
        const std::string temporary = path + ".tmp." + std::to_string(getpid());
        {
            std::ofstream out(temporary);
            out << text;
        }
        std::rename(temporary.c_str(), path.c_str());
    }
};

// At most 2 workers, an unbounded queue, 1 started with the operators; a
// configuration section /operators/echo may change that.
inline void kxcp_register_echo_operator() {
    static KXL::KXLOpFactory* factory =
        new KXL::KXLOperatorFactory<KXCPEchoOperator, const char*, 2, 0, 1, true>("echo", "", 10);
    (void)factory;
}
