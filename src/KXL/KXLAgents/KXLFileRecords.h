// Records of the agent's file service ("filer").
//
// KXLFilerOptions: the flags of a file command (the upload passes 1), written
// at the command element as its "flags" child.
//
// KXLFileInfo: a file transfer's source and destination paths; start() and
// finish() bracket a transfer (nothing to do for a plain record).
// KXLFileUploadInfo adds one piece of an upload: its size, its offset in the
// destination file (-2: the first piece, which starts the file anew) and the
// bytes (not owned: they must outlive the record's use).
//
// In messages a file record is its element with the children "source_path",
// "destination_path" and, for an upload, "size", "offset" (decimal) and
// "content" (the bytes in Base64). The writers are polymorphic: a
// KXLFileUploadInfo written through KXLFileInfo::Writer writes its piece too.
#pragma once

#include <cstdint>
#include <string>

#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLFilerOptions {
public:
    explicit KXLFilerOptions(std::int32_t flags = 0) : m_flags(flags) {}

    std::int32_t getFlags() const { return m_flags; }

    struct Writer : KXLWriterBase {
        int operator()(KXLMessageIterator& it, const KXLFilerOptions& value) const;
    };

private:
    std::int32_t m_flags;
};

class KXLFileInfo {
public:
    KXLFileInfo(const std::string& source, const std::string& destination)
        : m_source(source), m_destination(destination) {}
    KXLFileInfo(const KXLFileInfo&) = default;
    KXLFileInfo& operator=(const KXLFileInfo&) = default;
    virtual ~KXLFileInfo() = default;

    virtual int start() { return 0; }
    virtual void finish() {}
    virtual std::string getSrc() const { return m_source; }
    virtual std::string getDst() const { return m_destination; }

    // Writes the record's members at the current element.
    virtual int write(KXLMessageIterator& it) const;

    struct Writer : KXLWriterBase {
        int operator()(KXLMessageIterator& it, const KXLFileInfo& value) const {
            return value.write(it);
        }
    };

private:
    std::string m_source;
    std::string m_destination;
};

class KXLFileUploadInfo : public KXLFileInfo {
public:
    KXLFileUploadInfo(const std::string& source, const std::string& destination, std::int64_t size,
                      std::int64_t offset, const char* data)
        : KXLFileInfo(source, destination), m_size(size), m_offset(offset), m_data(data) {}

    std::int64_t getSize() const { return m_size; }
    std::int64_t getOffset() const { return m_offset; }
    const char* getData() const { return m_data; }

    int write(KXLMessageIterator& it) const override;

private:
    std::int64_t m_size;
    std::int64_t m_offset;
    const char* m_data;
};

}  // namespace KXL
