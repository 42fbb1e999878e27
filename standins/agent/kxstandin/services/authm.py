"""The authentication manager "authm": names, SIDs and passwords.

  get_auth_name  the login name and realm of a SID, and what it names
  get_sid        the SID of a login name
  authenticate   checks a login name and password; the user's token

Users, groups and further principals come from the scenario
(directory.py). A group's SID names the group (name type 2).
"""

from .. import codec, directory, ids, records
from .base import AgentError, ERR_BAD_REQUEST, ERR_LOGIN_REFUSED, ERR_NOT_FOUND, Service

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "authm", data/<command>
#     get_auth_name  sid (3006), scope (3026, optional GUID: the realm)
#     get_sid        auth_name (3010)
#     authenticate   auth_name (3010), password (1032, Base64)
#   reply    data/authm/...
#     get_auth_name  auth_name (3010; with realm_id when the user names one),
#                    name_type (3200: 1 user, 2 group)
#     get_sid        sid (3006)
#     authenticate   token (1399)
TARGET = "authm"
NAME_TYPE_USER = 1
NAME_TYPE_GROUP = 2
# -------------------------------------------------------------------------------------


class AuthMService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {
        ids.GET_AUTH_NAME: "get_auth_name",
        ids.GET_SID: "get_sid",
        ids.AUTHENTICATE: "authenticate",
    }

    def get_auth_name(self, request):
        n = request.names
        sid = request.text(ids.SID)
        if not sid:
            raise AgentError(ERR_BAD_REQUEST, "sid is missing")
        scope = request.text(ids.SCOPE).lower()
        name, kind = self._name_of(request.scenario, sid)
        if name is None or (scope and name.get("realm", "").lower() != scope):
            raise AgentError(ERR_NOT_FOUND, f"unknown sid {sid}")
        reply, group = request.manager_reply()
        records.write_auth_name(group, name["login_name"], name.get("realm", ""),
                                tag=n(ids.AUTH_NAME), realm_id=name.get("realm_id"))
        codec.put_text(group, n(ids.NAME_TYPE), kind)
        return reply

    @staticmethod
    def _name_of(scenario, sid):
        name = directory.auth_name_of_sid(scenario, sid)
        if name is not None:
            return name, NAME_TYPE_USER
        for entry in scenario["groups"]:
            if entry.get("sid") == sid:
                return {"login_name": entry.get("name", ""), "realm": ""}, NAME_TYPE_GROUP
        return None, None

    def get_sid(self, request):
        name, realm = records.read_auth_name(request.required(ids.AUTH_NAME))
        sid = directory.sid_of_auth_name(request.scenario, name, realm)
        if sid is None:
            raise AgentError(ERR_NOT_FOUND, f"unknown user {name}")
        reply, group = request.manager_reply()
        codec.put_text(group, request.names(ids.SID), sid)
        return reply

    def authenticate(self, request):
        name, realm = records.read_auth_name(request.required(ids.AUTH_NAME))
        user = directory.authenticate(request.scenario, name, realm,
                                      request.password(ids.PASSWORD))
        if user is None:
            raise AgentError(ERR_LOGIN_REFUSED, "authentication failed")
        reply, group = request.manager_reply()
        records.write_token(group, directory.token_of_user(request.scenario, user),
                            tag=request.names(ids.TOKEN))
        return reply

