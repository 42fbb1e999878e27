// KXL::abort: the end of a failed framework assertion (see KXLDebug.h).
#include "KXLCore/KXLDebug.h"

#include <cstdlib>
#include <ostream>

#include "KXLCore/vLog.h"

namespace KXL {

void abort(const char* plugin, const char* header, int line, const char* function,
           const char* signature) {
    KXCP_ERROR() << "assertion failed in " << (plugin ? plugin : "") << " "
                 << (header ? header : "") << ":" << line << " " << (function ? function : "")
                 << " (" << (signature ? signature : "") << ")." << std::endl;
    std::abort();
}

}  // namespace KXL
