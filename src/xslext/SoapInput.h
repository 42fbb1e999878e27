// libxml2 input callbacks of the private "soap://" scheme.
//
// A stylesheet fetches a remote document through http-document, which keeps
// the request in the transformation and loads a "soap://" URL; these
// callbacks run that exchange. Until http-document is built no request is
// ever stored, and every open fails with the "unsupported kind of call"
// report: a "soap://" name never reaches the file callbacks.
#pragma once

// 1 when URI begins with "soap://" (case-sensitive), else 0.
int soapMatch(const char* URI);
// The exchange's context, or null (reported on the error stream).
void* soapOpen(const char* URI);
int soapRead(void* context, char* buffer, int len);
int soapClose(void* context);

// Registers the four callbacks with libxml2 (tried before the ones
// registered earlier).
int registerSoapInputCallbacks();
