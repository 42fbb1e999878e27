// The stale-task finisher: closes the operation-log entries that an earlier
// run of the daemon left open.
//
// The agent's operation log keeps an entry per operation. Entries whose
// operation matches "xslt.%" and whose status is 1 or 2 are work of the
// stylesheet operator that never ended: the daemon that ran it is gone.
// When the agent link comes up, the agent-link operator starts the finisher,
// a two-step request on the framework's multi-step handler:
//
//   1. "query stale tasks ids": the master's paging operator "pager2" is
//      asked for the "id" of those entries of the view "vOpLogs";
//   2. "tell op_log to finish stale tasks": one op_log put_ops closes them
//      all, each with progress 100, status 4, code 0 and the message "The
//      kxcp service was restarted.".
//
// `done` is called once the work is done: the close records were sent, or
// nothing was open. A failed step (link gone, query refused, unreadable
// answer) leaves it uncalled, so the operator starts the finisher again at
// its next connection. Everything runs on the caller's event loop; step 2
// runs when the answer of step 1 has been read.
#pragma once

#include <functional>

#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLAccesser.h"

typedef std::function<void()> KXCPStaleTasksDone;

// Starts the finisher over the agent link's accesser (the requests go out
// through a KXCPSyncAccess over it). 0 when started, -1 (an error record)
// when the multi-step request cannot be made or started.
int finish_stale_tasks(const KXL::KXLAccesserOnceSP& agent, KXCPStaleTasksDone done);

// The same over any access provider (an empty one fails both steps with
// "connection to KXAgent is lost").
int start_stale_task_finisher(const KXL::KXLAccessProviderSP& access, KXCPStaleTasksDone done);
