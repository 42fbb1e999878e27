// Vocabulary ID message layout.
#include "KXLCore/KXLVocID.h"

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLReaderBoundedString.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

int KXLVocID::Writer::operator()(KXLMessageIterator& it, const KXLVocID& value) const {
    RecordWriter w(it);
    if (value.m_name.isSpecified()) {
        w.text(elem::name, value.m_name.c_str());
    }
    if (value.m_version.isSpecified()) {
        w.text(elem::version, value.m_version.c_str());
    }
    return w.result();
}

// Both texts come from the agent: a text that does not fit is refused, not
// fatal.
int KXLVocID::Reader::operator()(const KXLMessageIterator& it, KXLVocID& value) const {
    KXLVocID read;
    int result = it.getObject(read.m_name, KXLReaderBoundedString(), elem::name);
    if (result != 0) {
        return result;
    }
    result = KXLReaderID(KXLReaderBoundedString(), elem::version, KXL_READER_OPTIONAL)(
        it, read.m_version);
    if (result != 0) {
        return result;
    }
    value = read;
    return 0;
}

}  // namespace KXL
