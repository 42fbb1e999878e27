"""Framework records as the daemon writes and reads them in messages.

The daemon's record writers put each member as a child element with the
names below (docs/records.md; the names are those of the element table's
record block). The stand-in reads the records the daemon sends (auth names,
access checks, profile queries, progress records) and writes those it
answers with (tokens, access entries, profiles, infrastructure nodes,
single-sign-on settings). Keep these in step with the record readers and
writers of the daemon (src/KXL/KXLCore/).

Records travel as plain Python values here: dicts keyed by the member's
element name, lists for lists.
"""

import xml.etree.ElementTree as ET

from . import codec

# Auth name: the login name and the realm of a user.
LOGIN_NAME = "login_name"
REALM = "realm"
REALM_ID = "realm_id"
NIL_GUID = "00000000-0000-0000-0000-000000000000"

# Token: the user's SID, the SIDs the user belongs to, privileges, the name.
TOKEN = "token"
USER_SID = "user_sid"
SIDS = "sids"
SID = "sid"
RESTRICTED_SIDS = "restricted_sids"
PRIVILEGES = "privileges"
PRIVILEGE = "privilege"
AUTH_NAME = "auth_name"

# Access checks and their answers: scope, operation IDs, names.
SCOPE = "scope"
OPERATIONS = "operations"
OP = "op"
NAMES = "names"
NAME = "name"


def _text(element, name):
    return codec.element_text(element.find(name))


def _text_or_none(element, path):
    child = element.find(path)
    return None if child is None else codec.element_text(child)


def _items(element, list_name, item_name):
    return [codec.element_text(e) for e in element.findall(f"{list_name}/{item_name}")]


def _put_list(parent, list_name, item_name, values):
    holder = ET.SubElement(parent, list_name)
    for value in values:
        codec.put_text(holder, item_name, value)
    return holder


# -- auth names and tokens ---------------------------------------------------------------


def read_auth_name(element):
    """(login name, realm) of an auth name written at this element."""
    return (_text(element, LOGIN_NAME), _text(element, REALM))


def write_auth_name(parent, name, realm="", tag=AUTH_NAME, realm_id=None):
    element = ET.SubElement(parent, tag)
    codec.put_text(element, LOGIN_NAME, name)
    if realm:
        codec.put_text(element, REALM, realm)
    if realm_id and realm_id != NIL_GUID:
        codec.put_text(element, REALM_ID, realm_id)
    return element


def read_token(element):
    """A token dict from a token record; None without a user SID (the
    daemon's reader requires one)."""
    user_sid = _text(element, USER_SID)
    if not user_sid:
        return None
    auth = element.find(AUTH_NAME)
    token = {"user_sid": user_sid, "sids": _items(element, SIDS, SID),
             "privileges": _items(element, PRIVILEGES, PRIVILEGE), "auth_name": None}
    if auth is not None:
        name, realm = read_auth_name(auth)
        token["auth_name"] = {"login_name": name, "realm": realm}
    return token


def write_token(parent, token, tag=TOKEN):
    """A token dict (directory.token_of_user) under parent."""
    element = ET.SubElement(parent, tag)
    codec.put_text(element, USER_SID, token["user_sid"])
    _put_list(element, SIDS, SID, token.get("sids", []))
    _put_list(element, PRIVILEGES, PRIVILEGE, token.get("privileges", []))
    auth = token.get("auth_name")
    if auth:
        write_auth_name(element, auth.get("login_name", ""), auth.get("realm", ""))
    return element


# -- access checks -------------------------------------------------------------------


def read_check(element):
    """{"scope", "operations", "names"} of a check record."""
    operations = []
    for text in _items(element, OPERATIONS, OP):
        try:
            operations.append(int(text.strip(), 10))
        except ValueError:
            raise ValueError(f"operation ID '{text}' is not a number") from None
    return {"scope": _text(element, SCOPE).lower(), "operations": operations,
            "names": _items(element, NAMES, NAME)}


def write_ace(parent, tag, ace):
    element = ET.SubElement(parent, tag)
    codec.put_text(element, SCOPE, ace["scope"])
    _put_list(element, OPERATIONS, OP, ace["operations"])
    _put_list(element, NAMES, NAME, ace["names"])
    return element


# -- request progress data (one operation-log entry) -----------------------------------------

# The operation's ID, its title, an info record with the message, the
# operation's name, the progress in per cent, the status and a code, then
# environments, session and times.
PROGRESS_ID = "id"
PROGRESS_OPERATION = "operation"
PROGRESS_MESSAGE = "info/message"
PROGRESS_PERCENT = "progress"
PROGRESS_STATUS = "status"
PROGRESS_CODE = "code"
# The status of an operation that has ended.
FINISHED_STATUSES = ("4",)


def read_progress(element):
    """The members of a progress record that the operation log keeps (None
    for a member the record does not carry)."""
    return {
        "id": _text(element, PROGRESS_ID),
        "operation": _text_or_none(element, PROGRESS_OPERATION),
        "message": _text_or_none(element, PROGRESS_MESSAGE),
        "progress": _text_or_none(element, PROGRESS_PERCENT),
        "status": _text_or_none(element, PROGRESS_STATUS),
        "code": _text_or_none(element, PROGRESS_CODE),
    }


def progress_to_entry(record):
    """The changes a progress record makes to its operation-log entry."""
    changes = {k: record[k] for k in ("message", "progress", "status", "code")
               if record[k] is not None}
    if record["status"] is not None:
        changes["closed"] = record["status"] in FINISHED_STATUSES
    return changes


# -- records given as JSON in the scenario ----------------------------------------------------

# List members and the name of their items (docs/records.md).
LIST_ITEMS = {
    "actions": "action", "browses": "browse", "visible_columns": "column",
    "hidden_columns": "column", "sort_columns": "column", "screens": "screen",
    "sections": "section", "sids": "sid", "restricted_sids": "sid",
    "privileges": "privilege", "operations": "op", "names": "name",
    "environments": "eid", "parameters": "info_parameter",
}


def from_json(parent, name, value):
    """A record given as JSON under parent: objects become elements with a
    child per key, lists become a list element with one item per entry
    (item names from LIST_ITEMS; "item" for others), true/false 1/0."""
    element = ET.SubElement(parent, name)
    if isinstance(value, dict):
        for key, item in value.items():
            from_json(element, key, item)
    elif isinstance(value, list):
        item_name = LIST_ITEMS.get(name, "item")
        for item in value:
            from_json(element, item_name, item)
    elif isinstance(value, bool):
        element.text = "1" if value else "0"
    elif value is not None:
        element.text = str(value)
    return element
