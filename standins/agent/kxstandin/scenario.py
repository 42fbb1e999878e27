"""The scenario: what the stand-in agent knows and the fault switches set at
start.

A scenario is one JSON object; every key is optional (docs/standins.md has
each key's members):

    agent           the agent's own settings (name, chunking, log-on mode)
    users, groups, auth_names
                    principals: passwords, SIDs, groups (directory.py)
    sessions        the session manager's sessions (sessions.py)
    rights          what SIDs may do on which scope (securitym)
    profiles        user profiles and their settings (userprofile)
    environments    nodes, containers, virtual machines, their status
    infrastructure  the infrastructure tree and its roots
    sso             single-sign-on providers and tickets
    vocabularies    vocabularies with their parameters
    system          generated one-time log-ons
    subscriptions   event names whose subscription is refused
    configuration   the agent's configuration record
    op_logs, views  the operation log and other pager views
    faults          fault switches

load() checks the shape and fills defaults, so that the services can rely
on it; a bad scenario is refused with a message that names the key.
"""

import copy
import json

DEFAULT_AGENT = {
    "name": "kxagent",
    "connection_prefix": "agentconn",
    # Answers whose text is longer than the threshold go out in chunks of
    # chunk_size bytes (before Base64).
    "chunk_threshold": 65536,
    "chunk_size": 16384,
    # "auto": log-on required on TCP, TLS and stdio links, not on local
    # sockets; "always" or "never" override.
    "login": "auto",
}

LOGIN_MODES = ("auto", "always", "never")


class ScenarioError(Exception):
    pass


def _require(condition, message):
    if not condition:
        raise ScenarioError(message)


def _check_list_of_objects(value, key):
    _require(isinstance(value, list), f"'{key}' must be a list")
    for number, item in enumerate(value):
        _require(isinstance(item, dict), f"'{key}[{number}]' must be an object")


def _normalise_user(user, number):
    where = f"users[{number}]"
    _require(isinstance(user.get("name"), str) and user["name"],
             f"'{where}.name' must be a non-empty text")
    _require(isinstance(user.get("password", ""), str), f"'{where}.password' must be a text")
    sids = user.get("sids")
    if sids is None:
        sids = [user["sid"]] if "sid" in user else []
    _require(isinstance(sids, list) and all(isinstance(s, str) for s in sids),
             f"'{where}.sids' must be a list of texts")
    groups = user.get("groups", [])
    _require(isinstance(groups, list) and all(isinstance(g, str) for g in groups),
             f"'{where}.groups' must be a list of texts")
    out = dict(user)
    out["password"] = user.get("password", "")
    out["realm"] = user.get("realm", "")
    out["sids"] = sids
    out["groups"] = groups
    out["disabled"] = bool(user.get("disabled", False))
    return out


def _is_text(value):
    return isinstance(value, str) and value != ""


def _normalise_session(session, number):
    where = f"sessions[{number}]"
    _require(_is_text(session.get("id")), f"'{where}.id' must be a non-empty text")
    values = session.get("values", {})
    _require(isinstance(values, dict) and all(isinstance(v, str) for v in values.values()),
             f"'{where}.values' must be an object of texts")
    out = dict(session)
    out["values"] = dict(values)
    out["expired"] = bool(session.get("expired", False))
    out["closed"] = bool(session.get("closed", False))
    return out


def _normalise_right(right, number):
    """A right: sid ("*" for everybody), scope (GUID; "object" is the same),
    names (or "rights") and operation IDs granted on it."""
    where = f"rights[{number}]"
    _require(_is_text(right.get("sid")), f"'{where}.sid' must be a text")
    scope = right.get("scope", right.get("object"))
    _require(_is_text(scope), f"'{where}.scope' must be a text")
    names = right.get("names", right.get("rights", []))
    _require(isinstance(names, list) and all(isinstance(n, str) for n in names),
             f"'{where}.names' must be a list of texts")
    operations = right.get("operations", [])
    _require(isinstance(operations, list)
             and all(isinstance(o, int) and not isinstance(o, bool) for o in operations),
             f"'{where}.operations' must be a list of integers")
    return {"sid": right["sid"], "scope": scope.lower(), "names": list(names),
            "operations": list(operations)}


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


# Record members that the daemon reads as numbers (docs/records.md).
INTEGER_MEMBERS = ("id", "flags", "theme", "page_size", "refresh_interval", "time_format",
                   "layout", "columns", "icon_size", "sort_order", "position", "width", "type",
                   "depth", "child_count")


def _check_numbers(value, where):
    """Members named in INTEGER_MEMBERS must be integers, at any depth."""
    if isinstance(value, list):
        for number, item in enumerate(value):
            _check_numbers(item, f"{where}[{number}]")
    elif isinstance(value, dict):
        for key, item in value.items():
            if key in INTEGER_MEMBERS:
                _require(_is_int(item), f"'{where}.{key}' must be an integer")
            else:
                _check_numbers(item, f"{where}.{key}")


def _normalise_infrastructure(infrastructure):
    _require(isinstance(infrastructure, dict), "'infrastructure' must be an object")
    out = dict(infrastructure)
    out.setdefault("nodes", [])
    _check_list_of_objects(out["nodes"], "infrastructure.nodes")
    for number, node in enumerate(out["nodes"]):
        where = f"infrastructure.nodes[{number}]"
        _require(_is_text(node.get("id")), f"'{where}.id' must be a text")
        _check_numbers({k: v for k, v in node.items() if k != "id"}, where)
        folder = node.get("folder")
        if folder is not None:
            _require(isinstance(folder, dict), f"'{where}.folder' must be an object")
    return out


def _normalise_sso(sso):
    _require(isinstance(sso, dict), "'sso' must be an object")
    out = dict(sso)
    for key in ("providers", "tickets"):
        out.setdefault(key, [])
        _check_list_of_objects(out[key], f"sso.{key}")
        for number, entry in enumerate(out[key]):
            _require(_is_text(entry.get("eid")), f"'sso.{key}[{number}].eid' must be a text")
    return out


def normalise(raw):
    """A checked copy of a scenario object with every default filled in."""
    _require(isinstance(raw, dict), "a scenario must be a JSON object")
    scenario = copy.deepcopy(raw)

    agent = dict(DEFAULT_AGENT)
    agent.update(scenario.get("agent", {}))
    _require(agent["login"] in LOGIN_MODES, f"'agent.login' must be one of {LOGIN_MODES}")
    for key in ("chunk_threshold", "chunk_size"):
        _require(isinstance(agent[key], int) and agent[key] > 0,
                 f"'agent.{key}' must be a positive integer")
    scenario["agent"] = agent

    for key in ("users", "groups", "environments", "rights", "op_logs", "faults"):
        scenario.setdefault(key, [])
        _check_list_of_objects(scenario[key], key)
    scenario["users"] = [_normalise_user(u, n) for n, u in enumerate(scenario["users"])]
    for key in ("sessions", "auth_names", "profiles", "vocabularies"):
        scenario.setdefault(key, [])
        _check_list_of_objects(scenario[key], key)
    scenario["sessions"] = [_normalise_session(s, n) for n, s in enumerate(scenario["sessions"])]
    scenario["rights"] = [_normalise_right(r, n) for n, r in enumerate(scenario["rights"])]
    for number, entry in enumerate(scenario["auth_names"]):
        for field in ("sid", "login_name"):
            _require(_is_text(entry.get(field)), f"'auth_names[{number}].{field}' must be a text")
    for number, vocabulary in enumerate(scenario["vocabularies"]):
        _require(_is_text(vocabulary.get("name")),
                 f"'vocabularies[{number}].name' must be a text")
        _require(isinstance(vocabulary.get("parameters", {}), dict),
                 f"'vocabularies[{number}].parameters' must be an object")
    scenario["infrastructure"] = _normalise_infrastructure(scenario.get("infrastructure", {}))
    scenario["sso"] = _normalise_sso(scenario.get("sso", {}))
    scenario.setdefault("files", {})
    _require(isinstance(scenario["files"], dict)
             and all(isinstance(v, str) for v in scenario["files"].values()),
             "'files' must be an object of Base64 texts")
    for number, profile in enumerate(scenario["profiles"]):
        for key, value in profile.items():
            if key.endswith("_settings"):
                _require(isinstance(value, dict), f"'profiles[{number}].{key}' must be an object")
        _check_numbers(profile, f"profiles[{number}]")
    for key in ("system", "subscriptions"):
        scenario.setdefault(key, {})
        _require(isinstance(scenario[key], dict), f"'{key}' must be an object")
    refused = scenario["subscriptions"].setdefault("refuse", [])
    _require(isinstance(refused, list) and all(_is_text(n) for n in refused),
             "'subscriptions.refuse' must be a list of texts")

    for number, entry in enumerate(scenario["op_logs"]):
        _require("id" in entry, f"'op_logs[{number}].id' is missing")

    scenario.setdefault("views", {})
    _require(isinstance(scenario["views"], dict), "'views' must be an object")
    for name, rows in scenario["views"].items():
        _check_list_of_objects(rows, f"views.{name}")

    if "configuration" in scenario:
        _require(isinstance(scenario["configuration"], dict), "'configuration' must be an object")
    return scenario


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            raw = json.load(f)
    except OSError as e:
        raise ScenarioError(f"cannot read scenario {path}: {e.strerror}") from e
    except json.JSONDecodeError as e:
        raise ScenarioError(f"scenario {path} is not JSON: {e}") from e
    return normalise(raw)


def empty():
    return normalise({})


def master_environment(scenario):
    for env in scenario["environments"]:
        if env.get("master"):
            return env
    return None


def configuration_record(scenario):
    """The agent's configuration as a JSON object: the scenario's own, or
    that of the master node of the environments (the stand-in plays the
    master): its own EID, is_master 1 and the master's EID, name and
    address (KXL::KXLConfiguration reads eid, is_master, master/eid and
    builtin_realm_id)."""
    if "configuration" in scenario:
        return scenario["configuration"]
    master = master_environment(scenario)
    record = {}
    if master is not None and "eid" in master:
        record["eid"] = master["eid"]
    record["is_master"] = 1
    if master is not None:
        record["master"] = {k: master[k] for k in ("eid", "name", "address") if k in master}
    return record
