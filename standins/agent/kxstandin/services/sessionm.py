"""The session manager "sessionm": agent sessions of web users.

  login              opens a session for a login name and password
  login_as           opens a session for a SID (a user's, a principal of
                     the auth_names table, or an environment's local SID)
  duplicate_session  a copy of a live session, with its values
  logout             ends a session
  verify             ok while the session is alive
  get_values         the values stored with a session (all, or those named)
  set_values         stores values with a session (by name; others stay)

Sessions live in the scenario's "sessions" list (sessions.py has their
form and the error codes 414, 2701 and 2702). A log-on with a one-time
login from the system group's generate_pass works once, with an empty
password (system.py).

A log-on to an environment's realm (the realm text is the environment's
GUID) by a user of that realm makes the user a member of the environment:
the token gets the environment's members SID (local SID type 2, rid 0)
and, for a container, the well-known SID of container users. login_as
asked in the name of an agent session needs that session alive.
"""

import xml.etree.ElementTree as ET

from .. import codec, directory, ids, records, sessions
from .base import (AgentError, ERR_BAD_REQUEST, ERR_LOGIN_REFUSED, ERR_NOT_FOUND, Service,
                   ok_reply)

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "sessionm", data/<command>
#     login              auth_name (3010), password (1032, Base64), flags (3025),
#                        client_address (3201, IPv4 as a number)
#     login_as           sid (3006), flags
#     duplicate_session  session (1748), flags
#     logout, verify     session
#     get_values         session, names (3029) / name (1026)*  (none: all)
#     set_values         session, session_values (3202) / session_value (3203)*
#                        each holding name (1026) and value (1018, any content)
#   reply    data/sessionm/session (the new session's ID) and token (1399) for
#            the log-ons; data/sessionm/session_values/session_value* for
#            get_values; data/ok for the others
TARGET = "sessionm"
CONTAINER_USERS = "S-1-5-32-9"
# -------------------------------------------------------------------------------------


def value_content(element):
    """The content of a value element as XML text."""
    parts = [codec.xml_escape(element.text or "")]
    for child in element:
        parts.append(ET.tostring(child, encoding="unicode"))
    return "".join(parts)


def put_value_content(parent, tag, content):
    """A value element holding content (XML text) under parent."""
    try:
        holder = ET.fromstring(f"<{tag}>{content}</{tag}>")
    except ET.ParseError:
        holder = ET.Element(tag)
        holder.text = content
    parent.append(holder)
    return holder


class SessionMService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {
        ids.LOGIN: "login",
        ids.LOGIN_AS: "login_as",
        ids.DUPLICATE_SESSION: "duplicate_session",
        ids.LOGOUT: "logout",
        ids.VERIFY: "verify",
        ids.GET_VALUES: "get_values",
        ids.SET_VALUES: "set_values",
    }

    # -- log-ons ------------------------------------------------------------------

    def login(self, request):
        name, realm = records.read_auth_name(request.required(ids.AUTH_NAME))
        password = request.password(ids.PASSWORD)
        token = directory.take_one_time_login(request.scenario, name, realm, password)
        if token is None:
            user = directory.authenticate(request.scenario, name, realm, password)
            if user is None:
                raise AgentError(ERR_LOGIN_REFUSED, "authentication failed")
            token = self._environment_token(request.scenario, user,
                                            directory.token_of_user(request.scenario, user),
                                            realm)
        session = sessions.create(request.scenario, token, self._client(request))
        return self._session_reply(request, session)

    @staticmethod
    def _environment_token(scenario, user, token, realm):
        """The token of a user who logged on to realm: with the
        environment's membership when realm is the user's environment."""
        env = directory.environment(scenario, realm) if realm else None
        if env is None or user["realm"].lower() != realm.lower():
            return token
        extra = [directory.local_sid(env["eid"], directory.PRINCIPAL_USERS)]
        if env.get("type") == "container":
            extra.append(CONTAINER_USERS)
        held = directory.token_sids(token)
        return dict(token, sids=list(token["sids"]) + [s for s in extra if s not in held])

    def _client(self, request):
        text = request.text(ids.CLIENT_ADDRESS).strip()
        if not text:
            return ""
        try:
            number = int(text, 10)
        except ValueError:
            raise AgentError(ERR_BAD_REQUEST, f"client address '{text}' is not a number") from None
        if not 0 <= number < 1 << 32:
            raise AgentError(ERR_BAD_REQUEST, f"client address {number} is out of range")
        return ".".join(str((number >> shift) & 0xFF) for shift in (24, 16, 8, 0))

    def login_as(self, request):
        sid = request.text(ids.SID)
        if not sid:
            raise AgentError(ERR_BAD_REQUEST, "sid is missing")
        if request.session_id:
            request.session()  # the caller's session must be alive
        token = directory.token_of_sid(request.scenario, sid)
        if token is None:
            raise AgentError(ERR_NOT_FOUND, f"unknown sid {sid}")
        session = sessions.create(request.scenario, token, kind="login_as")
        return self._session_reply(request, session)

    def duplicate_session(self, request):
        original = request.session(self._named_session(request))
        try:
            session = sessions.duplicate(request.scenario, original)
        except sessions.SessionError as e:
            raise AgentError(e.code, e.text) from None
        return self._session_reply(request, session)

    def _session_reply(self, request, session):
        reply, group = request.manager_reply()
        codec.put_text(group, request.names(ids.SESSION), session["id"])
        records.write_token(group, sessions.token(request.scenario, session),
                            tag=request.names(ids.TOKEN))
        return reply

    @staticmethod
    def _named_session(request):
        """The session the command is about: its session element, else the
        session the request belongs to."""
        return request.text(ids.SESSION) or request.session_id

    # -- a session's life and values --------------------------------------------------

    def logout(self, request):
        sessions.close(request.session(self._named_session(request)))
        return ok_reply(request)

    def verify(self, request):
        request.session(self._named_session(request))
        return ok_reply(request)

    def get_values(self, request):
        n = request.names
        session = request.session(self._named_session(request))
        names = [codec.element_text(e)
                 for e in request.command.findall(f"{n(ids.NAMES)}/{n(ids.NAME)}")]
        values = sessions.get_values(session, [x for x in names if x])
        reply, group = request.manager_reply()
        holder = ET.SubElement(group, n(ids.SESSION_VALUES))
        for name, content in values.items():
            item = ET.SubElement(holder, n(ids.SESSION_VALUE))
            codec.put_text(item, n(ids.NAME), name)
            put_value_content(item, n(ids.VALUE), content)
        return reply

    def set_values(self, request):
        n = request.names
        session = request.session(self._named_session(request))
        values = {}
        for item in request.command.findall(f"{n(ids.SESSION_VALUES)}/{n(ids.SESSION_VALUE)}"):
            name = request.text(ids.NAME, item)
            if not name:
                raise AgentError(ERR_BAD_REQUEST, "a session value has no name")
            value = item.find(n(ids.VALUE))
            values[name] = value_content(value) if value is not None else ""
        sessions.set_values(session, values)
        return ok_reply(request)
