"""The agent's operation log "op_log": data/put_ops (or data/op_log/put_ops)
with records.

Each child of put_ops is one progress record (the daemon's request agent
writes them as "request_progress" elements) (the framework's request
progress data: id, info/message, operation, progress, status, code ...;
docs/records.md). The stand-in keeps the operation log as the scenario's
op_logs list, which the pager's view "vOpLogs" shows: a record whose ID
names an entry updates it (message, progress, status and code; it is marked
closed when the status is 4, finished); a record with a new ID adds an
entry. Records without an ID are skipped. Every put_ops is answered with
the ok mark.

Every record that arrives is also kept whole, in arrival order, in the
scenario's "put_ops" list (tests read it through the control socket): an
element becomes its text when it has no children, else an object of its
children by name (a name that repeats gives a list), e.g.

    {"id": "17", "operation": "xslt.backup", "progress": "3", "status": "10",
     "info": {"message": "Copying", "parameters":
              {"info_parameter": [{"name": "env", ...}, {"name": "source_env", ...}]}},
     "environments": {"eid": "..."}}
"""

from .. import records
from .. import ids
from .base import Service, ok_reply


def element_to_json(element):
    """An element as plain JSON values (see the module comment)."""
    children = list(element)
    if not children:
        return element.text or ""
    out = {}
    for child in children:
        value = element_to_json(child)
        if child.tag in out:
            if not isinstance(out[child.tag], list):
                out[child.tag] = [out[child.tag]]
            out[child.tag].append(value)
        else:
            out[child.tag] = value
    return out


class OpLogService(Service):
    name = "op_log"
    targets = ("op_log",)
    group = ids.OP_LOG
    commands = {ids.PUT_OPS: "put_ops"}

    def put_ops(self, request):
        entries = request.scenario["op_logs"]
        kept = request.scenario.setdefault("put_ops", [])
        by_id = {str(e["id"]): e for e in entries}
        for element in request.command:
            kept.append(element_to_json(element))
            record = records.read_progress(element)
            if not record["id"]:
                continue
            entry = by_id.get(record["id"])
            if entry is None:
                entry = {"id": record["id"], "op": record["operation"] or "", "status": 0}
                entries.append(entry)
                by_id[record["id"]] = entry
            entry.update(records.progress_to_entry(record))
        return ok_reply(request)
