"""The element-ID table: numeric vocabulary IDs to element names and back.

The daemon compiles the same table file (src/KXL/elements.tsv) into its
vocabulary; the stand-in reads it at start so that both sides agree on every
element name. Lines are "kind id name" (kind elem, ns or type); '#' starts a
comment. Only element IDs matter here; the other kinds are kept for lookups
but never needed by the stand-in itself.
"""

import os

KINDS = ("elem", "ns", "type")


class TableError(Exception):
    """The table file cannot be read or holds a malformed line."""


class ElementTable:
    def __init__(self):
        self._by_id = {kind: {} for kind in KINDS}
        self._by_name = {kind: {} for kind in KINDS}
        self.path = None

    @classmethod
    def load(cls, path):
        table = cls()
        table.path = path
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.readlines()
        except OSError as e:
            raise TableError(f"cannot read element table {path}: {e.strerror}") from e
        for number, line in enumerate(lines, 1):
            table._add_line(path, number, line)
        return table

    @classmethod
    def from_pairs(cls, pairs):
        """A table of element IDs only, for tests: iterable of (id, name)."""
        table = cls()
        for ident, name in pairs:
            table._add("elem", int(ident), name)
        return table

    def _add_line(self, path, number, line):
        text = line.strip()
        if not text or text.startswith("#"):
            return
        fields = text.split()
        if len(fields) != 3 or fields[0] not in KINDS or not fields[1].isdigit():
            raise TableError(f"{path}:{number}: malformed line '{text}'")
        self._add(fields[0], int(fields[1]), fields[2])

    def _add(self, kind, ident, name):
        self._by_id[kind][ident] = name
        # The first name given for an ID wins in reverse lookups too.
        self._by_name[kind].setdefault(name, ident)

    def name(self, ident, kind="elem"):
        """The name of an ID; KeyError names the ID when it is missing."""
        try:
            return self._by_id[kind][ident]
        except KeyError:
            raise KeyError(f"element ID {ident} is not in the element table") from None

    def has(self, ident, kind="elem"):
        return ident in self._by_id[kind]

    def ident(self, name, kind="elem"):
        """The ID of a name, or None."""
        return self._by_name[kind].get(name)

    def missing(self, idents):
        """The IDs of the given list that the table does not name."""
        return sorted(i for i in set(idents) if i not in self._by_id["elem"])

    def __len__(self):
        return len(self._by_id["elem"])


def default_table_path():
    """src/KXL/elements.tsv of the source tree this stand-in lives in."""
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, "..", "..", ".."))
    return os.path.join(root, "src", "KXL", "elements.tsv")
