// The shared document store: parsed stylesheets and XML documents kept in
// memory that all processes of the daemon share.
#pragma once

// Sets up the shared document store in this process; true when it is
// ready. Each failure is one error record on mainLog.
bool InitCache();
// Drops this process's attachment to the store and releases it.
void DoneCache();
