// The store's pass over a compiled stylesheet tree: what a load into the
// shared document store does to the tree libxslt compiled (in the load's
// arena) before it is published, so that every process runs it as it is
// and writes into as little of it as can be (XDocStylesheet.cpp says what
// and why). Used by the shared stylesheet traits (XSLTransformation.cpp)
// while the load's shared allocation runs.
#pragma once

#include <libxslt/xsltInternals.h>

#include <cstddef>

#include "transform/XDocArena.h"

namespace xdoc {

// Where a stylesheet load places a block of n bytes (place_load_blocks):
// stylesheet records written, instruction and template records and XPath
// step arrays undecided until the tree is prepared, the rest plain.
Placement place_stylesheet_block(std::size_t n);

// Gives each stylesheet record's XPath function table the size its few
// entries need.
void shrink_xpath_tables(xsltStylesheet* style);

// Builds the module data a first run would build, and prepares the tree
// for the store (resolves calls, moves what runs write into to the written
// region, drops xsl:sort's locales); *placed tells whether every record
// runs write into now lies in the written region. False when no
// transformation context can be made.
bool prepare_stylesheet_for_store(xsltStylesheet* style, bool* placed);

}  // namespace xdoc
