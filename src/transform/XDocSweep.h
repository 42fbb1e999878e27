// The sweep of the shared document store's holder ledger, and the end of an
// entry's last reference: what ended processes (and this process's own
// leftovers) hold goes back, and an entry that nobody holds any more leaves
// the document table and gives its memory back (XDocSweep.cpp says how).
// Internal to the store (XDocCache.cpp).
//
// Every function here runs inside the table lock and then the
// reference-count lock, which its caller holds (the heap lock is taken
// inside, per arena given back).
#pragma once

#include <libxml/hash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transform/XDocHolders.h"

namespace xdoc::store {

// Finishes what ended processes left in the ledger (and what this process
// left when a lock could not be had). table: the current table, or null.
void sweep_ledger(xmlHashTable* table);

// Stops the table from naming entry under key (when it still does), in the
// table's key index as well.
void unpublish(xmlHashTable* table, const std::string& key, const void* entry);

// Ends the entries whose last references the rows of last were, once their
// keys stopped naming them (unpublish): the answer holds each row's
// references left; at 0 the row is freeing and the caller gives the
// entry's memory back.
std::vector<std::uint64_t> end_entries(const xdoc::HolderLedger& rows,
                                       const std::vector<xdoc::HolderRow*>& last);

}  // namespace xdoc::store
