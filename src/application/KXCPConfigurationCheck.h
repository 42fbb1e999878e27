// Finding the elements of a configuration file that are no setting.
//
// The sections that the server process reads itself have a closed set of
// elements (below); an element there that is not one of them is most
// likely mistyped ("loging" for "logging") and would be ignored without a
// word. Sections that other parts of the daemon read (operators, paths,
// xsl, access, defines, watcher, xslext, upload) are open here: their own
// readers judge them, and stylesheets may read any element through
// $config. A new section or setting is added to the table in the .cpp.
#pragma once

#include <string>
#include <vector>

namespace KXL {
class KXLMessage;
}

// Appends one text per unknown element to found: its path and that it is
// ignored. Nothing is appended for a message without an XML tree.
void find_unknown_settings(KXL::KXLMessage& message, std::vector<std::string>& found);
