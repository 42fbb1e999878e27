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

The panel's paged-query functions send data/pager2/select. A select that
names a view in "source" is the same query, one page of it: "offset" (3214)
rows are skipped and at most "count" (1259) answered (none: all), in the
layout those functions read, data/pager2/row_set with one "name" (1026) per
column, the rows, "total" (1040, the rows that match) and "count" (the rows
answered). Any other select gets a canned table of pager.py.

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
    slow_commands = (ids.PAGER_QUERY, "select")

    def select(self, request):
        """The panel's paged queries (data/pager2/select): one page of a
        view, or a canned table of pager.py named by select/table."""
        if request.child(ids.PAGER_SOURCE) is not None:
            return self.page(request)
        reply, group = request.manager_reply()
        write_pager2_rows(group, request.names, select_table(request.command))
        return reply

    def page(self, request):
        n = request.names
        fields, rows = self.matching(request)
        offset = self.number(request, ids.OFFSET, 0)
        count = self.number(request, ids.PAGER_COUNT, len(rows))
        page = rows[offset:offset + count]
        reply, group = request.manager_reply()
        row_set = ET.SubElement(group, n.ROW_SET)
        fields = fields or (list(rows[0]) if rows else [])
        for field in fields:
            codec.put_text(row_set, n.PAGER_NAME, field)
        self.write_rows(row_set, n, page, fields)
        codec.put_text(row_set, n.PAGER_TOTAL, len(rows))
        codec.put_text(row_set, n.PAGER_COUNT, len(page))
        return reply

    @staticmethod
    def number(request, ident, default):
        text = request.text(ident).strip()
        if not text:
            return default
        if not text.isdigit():
            raise AgentError(ERR_BAD_REQUEST, f"{request.names(ident)} is not a number")
        return int(text)

    def matching(self, request):
        """The fields asked for and the rows of the view that pass the filter."""
        view = request.text(ids.PAGER_SOURCE)
        fields = [codec.element_text(e)
                  for e in request.command.findall(request.names.PAGER_FIELD)]
        conditions = request.command.findall(request.names.PAGER_FILTER)
        rows = [row for row in self.rows_of(request.scenario, view)
                if all(self._all(request, c, row) for c in conditions)]
        return fields, rows

    @staticmethod
    def write_rows(parent, n, rows, fields):
        for row in rows:
            row_element = ET.SubElement(parent, n.ROW)
            for field in fields or list(row):
                codec.put_text(row_element, n.VALUE, codec.b64encode(str(row.get(field, ""))))

    def rows_of(self, scenario, view):
        if view == OP_LOG_VIEW:
            return scenario["op_logs"]
        if view == ENV_VIEW:
            return [environment_row(env) for env in scenario.get("environments", ())]
        if view in scenario["views"]:
            return scenario["views"][view]
        raise AgentError(ERR_BAD_REQUEST, f"unknown view {view}")

    def query(self, request):
        fields, rows = self.matching(request)
        reply = request.reply()
        row_set = ET.SubElement(reply.ensure_data(), request.names.ROW_SET)
        self.write_rows(row_set, request.names, rows, fields)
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
