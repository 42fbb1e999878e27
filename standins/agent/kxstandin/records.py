"""Framework records as the daemon writes and reads them in messages.

The daemon's record writers put each member as a child element with the
names below (see docs/records.md); the stand-in reads the records the daemon
sends (an auth name in a log-on) and writes those it answers with (a token).
Keep these in step with the record readers and writers of the daemon.
"""

import xml.etree.ElementTree as ET

from . import codec

# Auth name: the login name and the realm of a user.
LOGIN_NAME = "login_name"
REALM = "realm"

# Token: the user's SID, the SIDs the user belongs to, privileges, the name.
TOKEN = "token"
USER_SID = "user_sid"
SIDS = "sids"
SID = "sid"
PRIVILEGES = "privileges"
PRIVILEGE = "privilege"
AUTH_NAME = "auth_name"


def read_auth_name(element):
    """(login name, realm) of an auth name written at this element."""
    return (codec.element_text(element.find(LOGIN_NAME)),
            codec.element_text(element.find(REALM)))


def write_auth_name(parent, name, realm="", tag=AUTH_NAME):
    element = ET.SubElement(parent, tag)
    codec.put_text(element, LOGIN_NAME, name)
    if realm:
        codec.put_text(element, REALM, realm)
    return element


def write_token(parent, user):
    """The token of a scenario user under parent, as element "token"."""
    token = ET.SubElement(parent, TOKEN)
    sids = user["sids"]
    codec.put_text(token, USER_SID, sids[0] if sids else "")
    group_sids = ET.SubElement(token, SIDS)
    for sid in sids[1:] + user.get("group_sids", []):
        codec.put_text(group_sids, SID, sid)
    privileges = ET.SubElement(token, PRIVILEGES)
    for privilege in user.get("privileges", []):
        codec.put_text(privileges, PRIVILEGE, privilege)
    write_auth_name(token, user["name"], user["realm"])
    return token


# Request progress data (one operation-log entry): the operation's ID, its
# title, an info record with the message, the operation's name, the progress
# in per cent, the status and a code, then environments, session and times.
PROGRESS_ID = "id"
PROGRESS_OPERATION = "operation"
PROGRESS_MESSAGE = "info/message"
PROGRESS_PERCENT = "progress"
PROGRESS_STATUS = "status"
PROGRESS_CODE = "code"
# The status of an operation that has ended.
FINISHED_STATUSES = ("4",)


def _text_or_none(element, path):
    child = element.find(path)
    return None if child is None else codec.element_text(child)


def read_progress(element):
    """The members of a progress record that the operation log keeps (None
    for a member the record does not carry)."""
    return {
        "id": codec.element_text(element.find(PROGRESS_ID)),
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
