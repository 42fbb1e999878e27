// The "soap://" input callbacks (see the header).
#include "xslext/SoapInput.h"

#include <cstring>

#include <libxml/xmlIO.h>

#include "xslext/xslext_internal.h"

int soapMatch(const char* URI) {
    return URI && std::strncmp(URI, "soap://", 7) == 0 ? 1 : 0;
}

void* soapOpen(const char* URI) {
    xslErrorStream() << "unsupported kind of call with " << (URI ? URI : "") << " inside "
                     << "soapOpen" << std::endl;
    return nullptr;
}

int soapRead(void*, char*, int) {
    return -1;
}

int soapClose(void*) {
    return 0;
}

int registerSoapInputCallbacks() {
    return xmlRegisterInputCallbacks(soapMatch, soapOpen, soapRead, soapClose) < 0 ? -1 : 0;
}
