"""Who is who: users, groups, SIDs, auth names and tokens of the scenario.

Every service that authenticates or names a principal asks here, so a log-on
through the system group, the session manager, the authentication manager
and single sign-on all agree on the same user table:

  users       name, password, realm, sids (the first is the user's own),
              groups (names), privileges, disabled
  groups      name, sid
  auth_names  sid, login_name, realm: principals that are no users of the
              table (an environment's administrator, a service account)

A token is a dict: user_sid, sids (the user's further SIDs, then the SIDs of
its groups), privileges, auth_name (login_name, realm). records.write_token
puts it into a message.

Local SIDs name principals of one environment:
S-1-5-21-<e1>-<e2>-<e3>-<e4>-<type>-<rid>, where e1..e4 are the
environment's GUID bytes read as four 32-bit numbers, most significant byte
first (type 1: the environment's administrator, 2: every user of it, 3: the
panel's administrator of it).
"""

import itertools
import uuid

LOCAL_SID_PREFIX = "S-1-5-21-"
PRINCIPAL_ADMIN = 1
PRINCIPAL_USERS = 2
PRINCIPAL_PANEL_ADMIN = 3


def find_user(scenario, name, realm=None):
    """The user of that name; a realm given on both sides must match."""
    for user in scenario["users"]:
        if user["name"] != name:
            continue
        if realm and user["realm"] and realm != user["realm"]:
            continue
        return user
    return None


def authenticate(scenario, name, realm, password):
    """The user when name, realm and password fit and the user is enabled;
    None otherwise."""
    user = find_user(scenario, name, realm)
    if user is None or user["disabled"] or user["password"] != password:
        return None
    return user


def user_by_sid(scenario, sid):
    """The user whose own SID (the first of its list) is sid."""
    for user in scenario["users"]:
        if user["sids"] and user["sids"][0] == sid:
            return user
    return None


def group_sids(scenario, user):
    by_name = {g.get("name"): g.get("sid") for g in scenario["groups"]}
    return [by_name[g] for g in user["groups"] if by_name.get(g)]


def token_of_user(scenario, user):
    sids = user["sids"]
    return {
        "user_sid": sids[0] if sids else "",
        "sids": list(sids[1:]) + group_sids(scenario, user),
        "privileges": list(user.get("privileges", [])),
        "auth_name": {"login_name": user["name"], "realm": user["realm"]},
    }


def token_of_sid(scenario, sid):
    """The token of a principal named by SID: a user's, or one of the
    auth_names table or of an environment's local SID; None when nobody
    has that SID."""
    user = user_by_sid(scenario, sid)
    if user is not None:
        return token_of_user(scenario, user)
    name = auth_name_of_sid(scenario, sid)
    if name is None:
        return None
    return {"user_sid": sid, "sids": [], "privileges": [], "auth_name": name}


def auth_name_of_sid(scenario, sid):
    """{"login_name", "realm"} of a SID (with "realm_id", the realm's GUID,
    when the user names one), or None."""
    user = user_by_sid(scenario, sid)
    if user is not None:
        name = {"login_name": user["name"], "realm": user["realm"]}
        if user.get("realm_id"):
            name["realm_id"] = user["realm_id"]
        return name
    for entry in scenario["auth_names"]:
        if entry["sid"] == sid:
            return {"login_name": entry["login_name"], "realm": entry.get("realm", "")}
    local = parse_local_sid(sid)
    if local is not None and environment(scenario, local["eid"]) is not None:
        if local["type"] == PRINCIPAL_ADMIN:
            return {"login_name": "root", "realm": local["eid"]}
    return None


def sid_of_auth_name(scenario, name, realm=""):
    user = find_user(scenario, name, realm)
    if user is not None and user["sids"]:
        return user["sids"][0]
    for entry in scenario["auth_names"]:
        if entry["login_name"] == name and (not realm or entry.get("realm", "") in ("", realm)):
            return entry["sid"]
    return None


def token_sids(token):
    """Every SID a token holds: the user's own first."""
    return [token["user_sid"]] + list(token["sids"])


# -- one-time log-ons ----------------------------------------------------------------

# The principal a generated log-on acts as when the scenario names no user
# (system.generated_user): the local system account.
GENERATED_SID = "S-1-5-18"
_generated = itertools.count(1)


def issue_one_time_login(scenario, eid=""):
    """A new one-time login {"login_name", "realm"}: it logs on once, with
    an empty password, as the scenario's system.generated_user (or the
    local system account)."""
    name = f"onetime-{next(_generated)}-{uuid.uuid4().hex[:12]}"
    entry = {"login_name": name, "realm": eid or "", "used": False}
    scenario["system"].setdefault("generated", []).append(entry)
    return {"login_name": name, "realm": entry["realm"]}


def take_one_time_login(scenario, name, realm, password):
    """The token of an unused one-time login of that name (then used up);
    None when the name is no such login or the password is not empty."""
    for entry in scenario["system"].get("generated", []):
        if entry["login_name"] != name or entry["used"]:
            continue
        if password or (realm and entry["realm"] and realm != entry["realm"]):
            return None
        entry["used"] = True
        user = find_user(scenario, scenario["system"].get("generated_user", ""))
        if user is not None:
            return token_of_user(scenario, user)
        return {"user_sid": GENERATED_SID, "sids": [], "privileges": [],
                "auth_name": {"login_name": name, "realm": entry["realm"]}}
    return None


# -- environments and local SIDs ---------------------------------------------------


def environment(scenario, eid):
    eid = (eid or "").lower()
    for env in scenario["environments"]:
        if env.get("eid", "").lower() == eid:
            return env
    return None


def local_sid(eid, principal_type, rid=0):
    """The local SID of an environment (GUID text) for a principal type."""
    raw = uuid.UUID(eid).bytes
    parts = [int.from_bytes(raw[i:i + 4], "big") for i in range(0, 16, 4)]
    return LOCAL_SID_PREFIX + "-".join(str(p) for p in parts) + f"-{principal_type}-{rid}"


def parse_local_sid(sid):
    """{"eid", "type", "rid"} of a local SID, or None for any other SID."""
    if not sid.startswith(LOCAL_SID_PREFIX):
        return None
    parts = sid[len(LOCAL_SID_PREFIX):].split("-")
    if len(parts) != 6 or not all(p.isdigit() for p in parts):
        return None
    numbers = [int(p) for p in parts]
    if any(n >= 1 << 32 for n in numbers) or numbers[4] == 0:
        return None
    raw = b"".join(n.to_bytes(4, "big") for n in numbers[:4])
    return {"eid": str(uuid.UUID(bytes=raw)), "type": numbers[4], "rid": numbers[5]}
