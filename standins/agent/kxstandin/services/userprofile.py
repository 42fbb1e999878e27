"""The user-profile manager "userprofile": a user's stored settings.

  get_profile  the profile of the user that the query names, by auth name or
               by SID; the settings the query carries say which are wanted,
               and the answer carries those of them that are set

Profiles come from the scenario's "profiles" list, each naming its user by
"login_name" (and "realm") or "sid", with any of the settings records as
JSON objects (members named as in docs/records.md):

    {"login_name": "admin", "id": 7,
     "personal_settings": {"email": "admin@example.com", "full_name": "A"},
     "interface_settings": {"language": "en", "page_size": 20}}

A profile found by login name is found by the user's SID too, and the other
way round (directory.py). A known user without a profile has an empty one;
a user nobody knows is error 404.
"""

from .. import directory, ids, records
from .base import AgentError, ERR_BAD_REQUEST, ERR_NOT_FOUND, Service

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "userprofile", data/get_profile (3112) / profile (3060): the
#            query, naming the user with sid or auth_name and holding the
#            settings wanted (as records, their content not looked at)
#   reply    data/userprofile/profile: id (when the profile has one), sid,
#            auth_name and the wanted settings that are set
TARGET = "userprofile"
SETTINGS = ("interface_settings", "personal_settings", "desktop_settings",
            "browse_settings", "screen_settings")
# -------------------------------------------------------------------------------------


def find_profile(scenario, name, realm, sid):
    """(profile or {}, login name, realm, sid) of the user a query names;
    (None, ...) when nobody has that name or SID."""
    if sid:
        auth = directory.auth_name_of_sid(scenario, sid)
        if auth is None:
            return None, "", "", sid
        name, realm = auth["login_name"], auth.get("realm", "")
    else:
        sid = directory.sid_of_auth_name(scenario, name, realm) or ""
        if not sid and directory.find_user(scenario, name, realm) is None:
            return None, name, realm, ""
    for profile in scenario["profiles"]:
        if profile.get("sid") and profile["sid"] == sid:
            return profile, name, realm, sid
        if profile.get("login_name") == name and (
                not realm or profile.get("realm", "") in ("", realm)):
            return profile, name, realm, sid
    return {}, name, realm, sid


class UserProfileService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {ids.GET_PROFILE: "get_profile"}

    def get_profile(self, request):
        n = request.names
        query = request.required(ids.PROFILE)
        sid = request.text(ids.SID, query)
        auth = query.find(n(ids.AUTH_NAME))
        name, realm = records.read_auth_name(auth) if auth is not None else ("", "")
        if not sid and not name:
            raise AgentError(ERR_BAD_REQUEST, "the profile query names no user")
        profile, name, realm, sid = find_profile(request.scenario, name, realm, sid)
        if profile is None:
            raise AgentError(ERR_NOT_FOUND, f"unknown user {sid or name}")

        reply, group = request.manager_reply()
        out = records.from_json(group, n(ids.PROFILE), {})
        if "id" in profile:
            records.from_json(out, n(ids.ID), profile["id"])
        if sid:
            records.from_json(out, n(ids.SID), sid)
        records.write_auth_name(out, name, realm, tag=n(ids.AUTH_NAME))
        for setting in SETTINGS:
            if query.find(setting) is not None and isinstance(profile.get(setting), dict):
                records.from_json(out, setting, profile[setting])
        return reply
