// Settings of the extension functions, read from the configuration file's
// "xslext" section (values of the current configuration, read at each use):
//
//   <xslext>
//     <regex-max-pattern>4096</regex-max-pattern>   bytes of a pattern
//     <regex-max-text>1048576</regex-max-text>      bytes of a matched text
//     <http-document>
//       <allow>127.0.0.1:8080</allow>   host:port a remote document may
//                                       come from (repeated; none: no host)
//       <max-body>4194304</max-body>    bytes of an answer
//       <timeout>30</timeout>           seconds of each network wait
//     </http-document>
//   </xslext>
//   <i18n><locale>sr_RS@latin</locale></i18n>   further accepted locales
#pragma once

#include <string>
#include <vector>

// The texts of the elements at path below the configuration's root element
// ("xslext/http-document/allow"), in document order.
std::vector<std::string> xslext_settings(const std::string& path);
// The first one as a positive number, else fallback.
long xslext_number(const std::string& path, long fallback);
