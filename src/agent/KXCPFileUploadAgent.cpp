// KXCPFileUploadAgent: file upload through the agent's "filer" (see the
// header).
#include "agent/KXCPFileUploadAgent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "application/KXCPTimeProfile.h"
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
            // The options go in before the file record, and a failure to write them skips the
            // record and is returned as the result.
            int result = it.putObject(KXL::KXLFilerOptions(1), KXL::KXLFilerOptions::Writer(), 0);
            return result != 0
                       ? result
                       : it.putObject(info, KXL::KXLFileInfo::Writer(), KXL::elem::file_info);
        },
        new KXL::KXLOKReader(false));
}

int KXCPFileUploadAgent::putChunk(const char* data, int length, std::int64_t offset) {
    // Offset 0 becomes -2, which makes the agent start the file anew. With a first piece of 16384
    // bytes, the offsets sent are -2, then 16384.
    KXL::KXLFileUploadInfo info(std::string(), m_destination, length, offset > 0 ? offset : -2,
                                data);
    if (putFile(info) != 0) {
        // The agent's text is fetched before any other agent call can replace it. The caller gets
        // 1, not the agent's code.
        m_error = "File uploading failed with error: " + KXL::getLastErrorData().text;
        return 1;
    }
    return 0;
}

void KXCPFileUploadAgent::setChunkBounds(std::size_t min, std::size_t max) {
    // The minimum is settled first because the maximum is raised to it: (0, 0) gives 1 and 1,
    // (8192, 4096) gives 8192 twice. std::clamp needs ordered bounds, and upload() needs a buffer
    // that is never empty.
    m_minChunk = std::max<std::size_t>(min, 1);
    m_maxChunk = std::max(max, m_minChunk);
}

std::size_t KXCPFileUploadAgent::nextChunkSize(std::int64_t rate) {
    // Clamped while still signed, so a zero or negative rate gives 4096 instead of wrapping to a
    // huge size; 5000000 gives 1048576.
    return static_cast<std::size_t>(std::clamp<std::int64_t>(rate, kMinChunk, kMaxChunk));
}

std::size_t KXCPFileUploadAgent::pieceSize(std::int64_t rate) const {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(
        rate, static_cast<std::int64_t>(m_minChunk), static_cast<std::int64_t>(m_maxChunk)));
}

namespace {

// Now on the monotonic clock, as the rate estimator counts time.
KXCPTimeOfDay monotonic_now() {
    // Nanoseconds divided by 100 give ticks of 100 ns, which kTicksPerSecond must match for the
    // split below.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count() /
                       100;
    return KXCPTimeOfDay(ticks / KXCPTimeOfDay::kTicksPerSecond,
                         static_cast<std::int32_t>(ticks % KXCPTimeOfDay::kTicksPerSecond));
}

// At least one tick after start.
KXCPTimeOfDay end_of_measure(const KXCPTimeOfDay& start) {
    const KXCPTimeOfDay now = monotonic_now();
    if (now.seconds() > start.seconds() ||
        (now.seconds() == start.seconds() && now.ticks() > start.ticks()))
        return now;
    // On the last tick of a second the extra tick carries over into the next second at tick 0.
    return start.ticks() + 1 < KXCPTimeOfDay::kTicksPerSecond
               ? KXCPTimeOfDay(start.seconds(), start.ticks() + 1)
               : KXCPTimeOfDay(start.seconds() + 1, 0);
}

}  // namespace

int KXCPFileUploadAgent::upload(int fd) {
    m_error.clear();
    // The first size obeys the bounds too: a minimum of 32768 raises it from 16384 to 32768.
    std::vector<char> buffer(std::clamp(kFirstChunk, m_minChunk, m_maxChunk), 0);
    std::int64_t offset = 0;
    KXCPRateEstimator estimator;

    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // An interrupted read took nothing from the file, so it is repeated with the offset
            // unchanged.
            if (errno == EINTR)
                continue;
            m_error += "Cannot read file : ";
            m_error += std::strerror(errno);
            return 1;
        }
        // The buffer is never empty, so nothing read is the end of the file.
        if (count == 0 && offset != 0)
            return 0;
        // The clock starts after the read, so only the sending counts towards the rate, not a slow
        // disk.
        const KXCPTimeOfDay start = monotonic_now();
        estimator.start(start);
        // A read may return less than the buffer holds, so the piece is as long as count, not as
        // the buffer.
        if (putChunk(buffer.data(), static_cast<int>(count), offset) != 0)
            return 1;
        const std::int64_t rate =
            estimator.update(static_cast<unsigned>(count), end_of_measure(start));
        // Without this return an empty file would keep offset 0 and send its empty piece again and
        // again.
        if (count == 0)
            return 0;  // the one empty piece of an empty file
        // The old bytes are already sent, so the buffer may be resized for the next read. A rate
        // of 100000 asks for 100000 bytes under the default bounds.
        buffer.resize(pieceSize(rate), 0);
        offset += count;
    }
}
