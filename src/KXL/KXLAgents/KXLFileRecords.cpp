// Records of the agent's file service (see KXLFileRecords.h).
#include "KXLAgents/KXLFileRecords.h"

#include "KXLAgents/KXLAgentIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLElementIDs.h"

namespace KXL {

// Writes the file service's records into a request through the iterator, an upload adding size,
// offset and content after the paths its base writes.
int KXLFilerOptions::Writer::operator()(KXLMessageIterator& it,
                                        const KXLFilerOptions& value) const {
    return it.putValue(static_cast<int>(value.getFlags()), elem::flags);
}

int KXLFileInfo::write(KXLMessageIterator& it) const {
    int result = it.putValue(getSrc(), elem::source_path);
    return result != 0 ? result : it.putValue(getDst(), elem::destination_path);
}

int KXLFileUploadInfo::write(KXLMessageIterator& it) const {
    // Checked before any write, so a refused record puts nothing into the request. The upper limit
    // keeps the cast to int below exact, and a null buffer is accepted only with size 0.
    if (m_size < 0 || m_size > 0x7fffffff || (m_size > 0 && m_data == nullptr)) {
        return -1;
    }
    int result = KXLFileInfo::write(it);
    if (result == 0) {
        result = it.putValue(static_cast<long long>(m_size), elem::size);
    }
    if (result == 0) {
        result = it.putValue(static_cast<long long>(m_offset), elem::offset);
    }
    if (result == 0) {
        result = it.putValueBase64(m_data != nullptr ? m_data : "", static_cast<int>(m_size),
                                   elem::content);
    }
    return result;
}

}  // namespace KXL
