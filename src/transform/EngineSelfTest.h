// The start-up check of the private library layouts the stylesheet copies
// rely on (LibxsltPrivate.h): the build pins the versions the layouts were
// taken from, and this check proves that the libraries loaded at run time
// lay their records out the same way, before any stylesheet is copied.
#pragma once

// Runs the checks: the run-time library versions are the pinned ones; a new
// dictionary's count reads 1 through the mirror and 2 after
// xmlDictReference; a pattern compiled by libxslt reads back through the
// mirror with its text, steps and extras indices; an XPath expression's
// union and call read back, and a run caches the call where the mirror
// reads it; an attribute value template reads back as the attribute's with
// its texts and expressions. 0 when every check passes; -1 otherwise, with
// one error record naming the failed check.
int engine_self_test();
