// KXCPFileUploadAgent: copies a local file into an environment through the
// agent's file service ("filer").
//
// The file goes in pieces, each one synchronous request "upload" (element
// 1160) holding the filer options (flags 1) and the piece as a file record
// (element 1161, KXLFileRecords.h); the agent answers each with the ok mark.
// The first piece has the offset -2 (the file starts anew), every later one
// its offset in the file. Pieces are sized by the measured transfer rate:
// the first is 16384 bytes, each next one as many bytes as the agent took
// per second lately (KXCPRateEstimator), so that a piece takes about a
// second whatever the link. Rates are measured on the monotonic clock, and
// a piece counts at least one tick, so a clock step or a piece that took no
// measurable time never gives a negative rate or a division by zero. The
// size stays within the chunk bounds (kMinChunk to kMaxChunk unless
// setChunkBounds says otherwise): a piece never shrinks to nothing and a
// fast link never asks for a buffer of gigabytes. The file ends only where
// a read into the (never empty) buffer returns nothing; an empty file is
// sent as one empty piece.
//
// The failure of an upload is described by getError(): "Cannot read file : "
// with the system's text, or "File uploading failed with error: " with the
// agent's text (KXL::getLastErrorData()). Pieces sent before a failure stay
// in the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KXLAgents/KXLFileRecords.h"
#include "KXLAgents/KXLRequestModificator.h"

class KXCPFileUploadAgent : public KXL::KXLRequestModificatorAgent<KXCPFileUploadAgent> {
public:
    static constexpr std::size_t kFirstChunk = 16384;
    static constexpr std::size_t kMinChunk = 4096;
    static constexpr std::size_t kMaxChunk = 1u << 20;

    // eid: the environment to copy into; destination: the file's path there;
    // access: the calling operator's access to the agent.
    KXCPFileUploadAgent(const KXL::KXLEID& eid, const std::string& destination,
                        const KXL::KXLAccessProviderSP& access);
    ~KXCPFileUploadAgent() override;

    KXCPFileUploadAgent* getThis() override { return this; }

    // Sends the whole file read from the descriptor: 0, or 1 (getError()).
    int upload(int fd);
    // Sends one piece: 0, or 1 (getError()).
    int putChunk(const char* data, int length, std::int64_t offset);
    // Sends one file record: 0 or the agent's failure code.
    int putFile(const KXL::KXLFileInfo& info);

    // The piece sizes allowed (bytes); min is at least 1 and max at least
    // min.
    void setChunkBounds(std::size_t min, std::size_t max);
    std::size_t minChunk() const { return m_minChunk; }
    std::size_t maxChunk() const { return m_maxChunk; }
    // The size of the next piece for a measured rate (bytes per second),
    // within the default bounds / within this agent's bounds.
    static std::size_t nextChunkSize(std::int64_t rate);
    std::size_t pieceSize(std::int64_t rate) const;

    const std::string& getError() const { return m_error; }
    const std::string& getDestination() const { return m_destination; }

private:
    std::string m_error;
    std::string m_destination;
    std::size_t m_minChunk = kMinChunk;
    std::size_t m_maxChunk = kMaxChunk;
};
