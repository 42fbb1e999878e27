// Compiling stylesheet files and texts for the stylesheet caches, the
// qy:include top-level element, and the per-process stylesheet copies.
//
// Compiling (xslDocumentTraits). A file is read with xmlDocumentTraits
// (KXAMsgDocument.h) and compiled by libxslt; qy:include elements pull
// other files in with the precedence of an import (see XSLTransformation.cpp).
// load() answers a per-process copy of the compiled stylesheet (below) whose
// _private holds the compiled source; free() frees both. parse() compiles a
// text without includes and answers the stylesheet itself.
//
// Per-process copies (build_fake_style). A copy is the stylesheet record
// with
//   - a dictionary header of its own (a copy of the source's, one count
//     higher), so the counting libxslt does on the stylesheet dictionary
//     during transformations touches the copy only;
//   - pattern lists and a template hash of its own into which the patterns
//     of the whole import tree are merged, so a template lookup is one
//     lookup instead of one per imported stylesheet. The merge keeps the
//     selection exactly libxslt's: import precedence first, then priority,
//     then libxslt's own order; see flatten_imports().
//   - extras indices of its own for the copied patterns, above every index
//     the source tree uses, and an extrasNr that covers them all.
// Everything else (templates, keys, attribute sets, variables, the import
// chain) is shared with the source.
//
// Lifetime of results. The result document of a transformation keeps the
// transformation's dictionary, whose parent is the copy's dictionary header,
// and its names point into the source's dictionary. A result therefore must
// be freed before the copy (and the source) that produced it. Whoever keeps a
// result beyond the transformation keeps the stylesheet's document object
// (DocumentCache.h: xsl_document_sp) with it; xsl_result there is that pair
// with the right order of destruction built in.
#pragma once

#include <string>

#include <libxml/tree.h>
#include <libxslt/xsltInternals.h>

// Compiled stylesheets of the process-local and cache-check modes.
struct xslDocumentTraits {
    typedef xsltStylesheet* document_type;

    static xsltStylesheet* null() { return nullptr; }
    // The per-process copy of the file's compiled stylesheet, or null
    // (logged). Resets libxml2's last error.
    static xsltStylesheet* load(const std::string& path);
    // The compiled text itself (no copy; qy:include is ignored), or null
    // (logged). Resets libxml2's last error.
    static xsltStylesheet* parse(const std::string& text);
    // The file the stylesheet was read from; empty without one.
    static std::string path(xsltStylesheet* style);
    // Frees what load or parse answered (a copy together with its source).
    static void free(xsltStylesheet* style);

    static xsltStylesheet* do_load(const std::string& path);
    static xsltStylesheet* do_parse(const std::string& text);
};

// Compiled stylesheets of the shared store (levels 1 and 2). load() runs
// with the shared-allocation flag set: the stylesheet, everything its
// qy:include elements pull in (compiled as part of it, as load() above
// does), and the per-stylesheet data libxslt would otherwise build during
// the first transformation (module data, through a throwaway context) all
// land in the shared heap. A literal lang of xsl:sort is dropped (the glibc
// locale libxslt makes for it lives outside the heap): such sorts compare
// plainly. load() answers the stylesheet itself; each process hands out a
// per-process copy of it (DocumentCache.h), made once.
struct xslSharedDocumentTraits : xslDocumentTraits {
    static xsltStylesheet* load(const std::string& path);
    static void free(xsltStylesheet* style);
};

// The traits a cache policy compiles with; the shared store specialises it
// (DocumentCache.h).
template <class Policy>
struct xslDocumentTraitsT : xslDocumentTraits {};

// The per-process copy of a compiled stylesheet (see above), or null
// (logged). The source must outlive the copy.
xsltStylesheet* build_fake_style(xsltStylesheet* style);
// Frees a copy; the source is left as it was. Null is ignored. The source
// is the copy's _private unless given.
void free_fake_style(xsltStylesheet* copy);
void free_fake_style(xsltStylesheet* copy, const xsltStylesheet* source);

// The qy:include top-level element (declared with the extension module in
// xslext/includeelement.cpp).
void xslIncludeElement(xsltStylesheet* style, xmlNode* element);
