// KXCPFileUploadAgent: file upload through the agent's "filer" (see the
// header).
#include "KXCPFileUploadAgent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "KXCPTimeProfile.h"
#include "KXLAgents/KXLAgentIDs.h"
#include "KXLAgents/KXLManagerCall.h"
#include "KXLMessage/KXLElementIDs.h"

KXCPFileUploadAgent::KXCPFileUploadAgent(const KXL::KXLEID& eid, const std::string& destination,
                                         const KXL::KXLAccessProviderSP& access)
    : KXL::KXLRequestModificatorAgent<KXCPFileUploadAgent>(eid, access),
      m_destination(destination) {
    setTarget(KXL::AgentTarget::kFiler);
}

KXCPFileUploadAgent::~KXCPFileUploadAgent() = default;

int KXCPFileUploadAgent::putFile(const KXL::KXLFileInfo& info) {
    return KXL::runManagerCommand(
        requestAgent(), KXL::elem::upload,
        [&](KXL::KXLMessageIterator& it) {
            int result = it.putObject(KXL::KXLFilerOptions(1), KXL::KXLFilerOptions::Writer(), 0);
            return result != 0
                       ? result
                       : it.putObject(info, KXL::KXLFileInfo::Writer(), KXL::elem::file_info);
        },
        new KXL::KXLOKReader(false));
}

int KXCPFileUploadAgent::putChunk(const char* data, int length, std::int64_t offset) {
    KXL::KXLFileUploadInfo info(std::string(), m_destination, length, offset > 0 ? offset : -2,
                                data);
    if (putFile(info) != 0) {
        m_error = "File uploading failed with error: " + KXL::getLastErrorData().text;
        return 1;
    }
    return 0;
}

std::size_t KXCPFileUploadAgent::nextChunkSize(std::int64_t rate) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(rate, kMinChunk, kMaxChunk));
}

int KXCPFileUploadAgent::upload(int fd) {
    m_error.clear();
    std::vector<char> buffer(kFirstChunk, 0);
    std::int64_t offset = 0;
    ssize_t count = -1;
    KXCPRateEstimator estimator;

    while (count != 0) {
        count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                count = -1;
                continue;
            }
            m_error += "Cannot read file : ";
            m_error += std::strerror(errno);
            return 1;
        }
        if (count == 0 && offset != 0) {
            break;
        }
        estimator.start();
        if (putChunk(buffer.data(), static_cast<int>(count), offset) != 0) {
            return 1;
        }
        buffer.resize(nextChunkSize(estimator.update(static_cast<unsigned>(count))), 0);
        offset += count;
    }
    return 0;
}
