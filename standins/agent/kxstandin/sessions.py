"""The agent's sessions: who is logged in, with which token and values.

The session manager, single sign-on and the security manager's checks share
this store. It lives in the scenario's "sessions" list, so a test can start
with sessions in place and read them back through the control socket:

    {"id": "s-1", "user": "admin", "values": {"lang": "en"},
     "expired": false}

A session names its principal by "user" (a user name) or "sid", or holds a
full "token" (sessions made at run time do). Each value is the content of
the value's element as XML text: plain text, or markup such as
"<items><i>1</i></items>" (a literal "<" is written "&lt;").

Session errors, one code each (the daemon takes all three as "the session
is gone"):
  414   the request names no session
  2701  no session has that ID
  2702  the session has expired or was logged out
"""

import itertools
import uuid

from . import directory

ERR_NO_SESSION_ID = 414
ERR_UNKNOWN_SESSION = 2701
ERR_SESSION_GONE = 2702

_numbers = itertools.count(1)


class SessionError(Exception):
    def __init__(self, code, text):
        super().__init__(f"{code} {text}")
        self.code = code
        self.text = text


def new_id():
    """A session ID nobody can guess: a number for reading the journal and
    a random part."""
    return f"s{next(_numbers)}-{uuid.uuid4().hex}"


def create(scenario, token, client="", kind="login"):
    session = {"id": new_id(), "token": token, "values": {}, "expired": False,
               "closed": False, "client": client, "kind": kind}
    if token.get("auth_name"):
        session["user"] = token["auth_name"].get("login_name", "")
    scenario["sessions"].append(session)
    return session


def find(scenario, session_id):
    """The live session of that ID; SessionError when there is none."""
    if not session_id:
        raise SessionError(ERR_NO_SESSION_ID, "session id is missing")
    for session in scenario["sessions"]:
        if session["id"] != session_id:
            continue
        if session.get("expired") or session.get("closed"):
            raise SessionError(ERR_SESSION_GONE, "session expired")
        return session
    raise SessionError(ERR_UNKNOWN_SESSION, "session not found")


def token(scenario, session):
    """The session's token: its own, or its principal's from the user
    table. SessionError when the principal is unknown."""
    if session.get("token"):
        return session["token"]
    found = None
    if session.get("user"):
        user = directory.find_user(scenario, session["user"])
        found = directory.token_of_user(scenario, user) if user is not None else None
    elif session.get("sid"):
        found = directory.token_of_sid(scenario, session["sid"])
    if found is None:
        raise SessionError(ERR_UNKNOWN_SESSION, "session has no known principal")
    return found


def duplicate(scenario, session):
    copy = create(scenario, token(scenario, session), session.get("client", ""), "duplicate")
    copy["values"] = dict(session.get("values", {}))
    copy["origin"] = session["id"]
    return copy


def close(session):
    session["closed"] = True


def get_values(session, names):
    """The session's values by name: all of them when names is empty;
    names the session does not hold are left out."""
    values = session.setdefault("values", {})
    if not names:
        return dict(values)
    return {name: values[name] for name in names if name in values}


def set_values(session, values):
    session.setdefault("values", {}).update(values)
