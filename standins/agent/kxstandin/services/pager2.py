"""The master's paging operator "pager2": SQL-like queries over views.

A query is the command element (1740) with the view's name (1009), the
fields to return (1741, one element each, in order) and a filter (1742):

    <query><source>vOpLogs</source><field>id</field>
      <filter><and>
        <like><field>op</field><value>xslt.%</value></like>
        <or><equal><field>status</field><value>1</value></equal>
            <equal><field>status</field><value>2</value></equal></or>
      </and></filter></query>

(the names come from the element table). The filter is an "and" of its
children; 2235 is an "and" group, 2236 an "or" group, 2231 a LIKE match
(SQL patterns: % any run, _ one character, case-sensitive) and 2225 an
equality; values compare as text. The answer is data/row_set with one row
per match, each holding one value per field, Base64-encoded.

The view "vOpLogs" is the scenario's operation log (op_logs), as changed by
"op_log" requests; "vEnvironments" lists the scenario's environments (eid,
name, type, parent, state and transition, the last two from "status"), the
list behind the web panel's start page; other views come from the
scenario's "views".
"""

import re
import xml.etree.ElementTree as ET

from .. import codec, ids
from .base import AgentError, ERR_BAD_REQUEST, Service
from .pager import select_table, write_pager2_rows

OP_LOG_VIEW = "vOpLogs"
ENV_VIEW = "vEnvironments"


def like_to_regex(pattern):
    out = []
    for ch in pattern:
        if ch == "%":
            out.append(".*")
        elif ch == "_":
            out.append(".")
        else:
            out.append(re.escape(ch))
    return re.compile("".join(out), re.DOTALL)


def environment_row(env):
    status = env.get("status", {})
    return {"eid": env.get("eid", ""), "name": env.get("name", ""), "type": env.get("type", ""),
            "parent": env.get("parent", ""), "state": status.get("state", ""),
            "transition": status.get("transition", "")}


class Pager2Service(Service):
    name = "pager2"
    targets = ("pager2",)
    group = None
    commands = {ids.PAGER_QUERY: "query", "select": "select"}

    def select(self, request):
        """The panel's paged queries (data/pager2/select): a canned table
        of pager.py, named by select/table."""
        reply, group = request.manager_reply()
        write_pager2_rows(group, request.names, select_table(request.command))
        return reply

    def rows_of(self, scenario, view):
        if view == OP_LOG_VIEW:
            return scenario["op_logs"]
        if view == ENV_VIEW:
            return [environment_row(env) for env in scenario.get("environments", ())]
        if view in scenario["views"]:
            return scenario["views"][view]
        raise AgentError(ERR_BAD_REQUEST, f"unknown view {view}")

    def query(self, request):
        n = request.names
        view = request.text(ids.PAGER_SOURCE)
        fields = [codec.element_text(e) for e in request.command.findall(n.PAGER_FIELD)]
        conditions = request.command.findall(n.PAGER_FILTER)
        rows = [row for row in self.rows_of(request.scenario, view)
                if all(self._all(request, c, row) for c in conditions)]

        reply = request.reply()
        row_set = ET.SubElement(reply.ensure_data(), n.ROW_SET)
        for row in rows:
            row_element = ET.SubElement(row_set, n.ROW)
            for field in fields or list(row):
                value = row.get(field, "")
                codec.put_text(row_element, n.VALUE, codec.b64encode(str(value)))
        return reply

    def _all(self, request, group, row):
        return all(self._test(request, c, row) for c in group)

    def _test(self, request, condition, row):
        n = request.names
        tag = condition.tag
        if tag == n.PAGER_AND:
            return self._all(request, condition, row)
        if tag == n.PAGER_OR:
            return any(self._test(request, c, row) for c in condition)
        if tag in (n.PAGER_LIKE, n.PAGER_EQUAL):
            field = request.text(ids.PAGER_FIELD, condition)
            value_element = condition.find(n.VALUE)
            if not field or value_element is None:
                raise AgentError(ERR_BAD_REQUEST, f"incomplete comparison {tag}")
            return self._compare(request, tag, row.get(field), codec.element_text(value_element))
        raise AgentError(ERR_BAD_REQUEST, f"unknown filter element {tag}")

    @staticmethod
    def _compare(request, tag, actual, value):
        if actual is None:
            return False
        actual = str(actual)
        if tag == request.names.PAGER_LIKE:
            return like_to_regex(value).fullmatch(actual) is not None
        return actual == value
