"""The paging operators' canned tables, and the older operator "pager".

The panel's paged-query functions send queries the stand-in cannot run;
both pager services answer them from the canned TABLES below instead, so
the tests see every form an answer takes: rows, no rows, more or fewer
values than columns, values with "&" and "<", characters XML cannot hold,
column names that are no element names, and an error answer.

Which table: "pager2" queries name it in select/table
(data/pager2/select/table, as qy:xchg-sql sends the stylesheet's query
nodes and the browse functions send their own request); "pager" queries of
qy:xchg-sql-old name it in their where clause, pager.table = 'NAME'
(Base64 in select/where, as the daemon sends it); without one: "hosts".

Answer layouts:
  pager2: data/pager2/row_set with name (1026)* for the columns, row
          (1739)* of value (1018, Base64)*, total (1040), count (1259);
          the table "error": data/pager2/error with code and text
  pager, for qy:xchg-sql-old (its select holds "field" elements):
          data/pager/row_set with param/name "pager.<path>"* (the table
          "nested": param/param/name), row/param/value* and total
  pager, for browse:pager-get-rows (any other select):
          data/pager/row_set (1744) with field (1082)/name* and row/
          field/value*, count and total; the table "error":
          data/pager/error (1396) with code and text
"""

import base64
import re
import xml.etree.ElementTree as ET

from .. import codec
from .base import Service

ERROR_CODE = 1405
ERROR_TEXT = 1224

# Columns, rows (values in column order; a row may have more or fewer), and
# the figures.
TABLES = {
    "hosts": {"columns": ["name", "state", "note"],
              "rows": [["web1", "6", "a & b <c>"], ["db1", "1", "plain"]],
              "total": "2", "count": "2"},
    "empty": {"columns": ["name"], "rows": [], "total": "0", "count": "0"},
    "extra": {"columns": ["a", "b"], "rows": [["1", "2", "3"], ["only"]]},
    "badname": {"columns": ["a b", "ok"], "rows": [["x", "y"]]},
    "nonxml": {"columns": ["v"], "rows": [["a\x01b\x00c"]]},
    "wide": {"columns": ["a", "b", "c", "d"], "rows": [["1", "2", "3", "4"]],
             "total": "1", "count": "1"},
    "addr": {"columns": ["name", "addr.ip", "addr.mask"],
             "rows": [["web1", "10.0.0.1", "255.0.0.0"]], "total": "1"},
    "nested": {"columns": ["name"], "rows": [["n1"]]},
    "badcol": {"columns": ["name", "1x", "note"], "rows": [["n", "skipped", "kept"]]},
}
ERROR_TABLE = "error"
NO_ROWS_TABLE = "norows"  # pager2 answers without a row set


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def error_element(parent, names, code=400, text="no such table"):
    error = ET.SubElement(parent, names(1396))
    codec.put_text(error, names(ERROR_CODE), code)
    codec.put_text(error, names(ERROR_TEXT), text)


def table_named(name):
    return TABLES.get(name or "hosts", TABLES["hosts"])


def select_table(select):
    """The table named by select/table ("" when none)."""
    element = select.find("table") if select is not None else None
    return codec.element_text(element).strip() if element is not None else ""


def where_table(select):
    where = select.find("where")
    if where is None:
        return ""
    try:
        clause = base64.b64decode(codec.element_text(where)).decode("utf-8")
    except ValueError:
        return ""
    found = re.search(r"pager\.table\s*=\s*'([^']*)'", clause)
    return found.group(1) if found else ""


def write_pager2_rows(group, names, table_name):
    """data/pager2/...: the flat layout of pager2."""
    if table_name == ERROR_TABLE:
        error = ET.SubElement(group, "error")
        codec.put_text(error, names(ERROR_CODE), 500)
        codec.put_text(error, names(ERROR_TEXT), "pager2 failed")
        return
    if table_name == NO_ROWS_TABLE:
        return
    table = table_named(table_name)
    row_set = ET.SubElement(group, names(1744))
    for column in table["columns"]:
        codec.put_text(row_set, names(1026), column)
    for row in table["rows"]:
        row_element = ET.SubElement(row_set, names(1739))
        for value in row:
            codec.put_text(row_element, names(1018), b64(value))
    for ident, key in ((1040, "total"), (1259, "count")):
        if key in table:
            codec.put_text(row_set, names(ident), table[key])


class PagerService(Service):
    name = "pager"
    targets = ("pager",)
    group = None
    commands = {"select": "select"}
    slow_commands = ("select",)

    def select(self, request):
        n = request.names
        select = request.command
        reply, group = request.manager_reply()
        if select.find("field") is not None or select.find("where") is not None:
            self._old_rows(group, n, where_table(select))
        else:
            self._browse_rows(group, n, select_table(select))
        return reply

    @staticmethod
    def _old_rows(group, n, table_name):
        if table_name == ERROR_TABLE:
            error_element(group, n)
            return
        table = table_named(table_name)
        row_set = ET.SubElement(group, "row_set")
        for column in table["columns"]:
            param = ET.SubElement(row_set, "param")
            if table_name == "nested":
                param = ET.SubElement(param, "param")
            codec.put_text(param, "name", "pager." + column)
        for row in table["rows"]:
            row_element = ET.SubElement(row_set, "row")
            for value in row:
                param = ET.SubElement(row_element, "param")
                codec.put_text(param, "value", b64(value))
        if "total" in table:
            codec.put_text(row_set, "total", table["total"])
        codec.put_text(group, "note", "kept")

    @staticmethod
    def _browse_rows(group, n, table_name):
        if table_name == ERROR_TABLE:
            error_element(group, n, 500, "pager failed")
            return
        table = table_named(table_name)
        row_set = ET.SubElement(group, n(1744))
        for column in table["columns"]:
            field = ET.SubElement(row_set, n(1082))
            codec.put_text(field, n(1026), "pager." + column)
        for row in table["rows"]:
            row_element = ET.SubElement(row_set, n(1739))
            for value in row:
                field = ET.SubElement(row_element, n(1082))
                codec.put_text(field, n(1018), b64(value))
        for ident, key in ((1040, "total"), (1259, "count")):
            if key in table:
                codec.put_text(row_set, n(ident), table[key])
