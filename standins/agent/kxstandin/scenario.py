"""The scenario: what the stand-in agent knows (users, environments, rights,
its configuration, the operation log) and the fault switches set at start.

A scenario is one JSON object; every key is optional:

    {
      "agent":        {"name": "kxagent", "connection_prefix": "agentconn",
                       "chunk_threshold": 65536, "chunk_size": 16384,
                       "login": "auto"},
      "users":        [{"name": "admin", "password": "secret", "realm": "",
                        "sids": ["S-1-5-21-1-1000"], "groups": ["admins"]}],
      "environments": [{"eid": "...", "name": "hw1", "type": "node",
                        "master": true, "address": "10.0.0.1"}],
      "rights":       [{"sid": "...", "object": "...", "rights": ["read"]}],
      "configuration": {...},
      "op_logs":      [{"id": "17", "op": "xslt.process", "status": 1}],
      "views":        {"vSomething": [{"field": "value"}]},
      "faults":       [{"kind": "delay", "seconds": 1}]
    }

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


def find_user(scenario, name, realm=None):
    for user in scenario["users"]:
        if user["name"] != name:
            continue
        if realm and user["realm"] and realm != user["realm"]:
            continue
        return user
    return None


def master_environment(scenario):
    for env in scenario["environments"]:
        if env.get("master"):
            return env
    return None


def configuration_record(scenario):
    """The agent's configuration as a JSON object: the scenario's own, or
    one naming the master node of the environments."""
    if "configuration" in scenario:
        return scenario["configuration"]
    master = master_environment(scenario)
    record = {"is_master": 1}
    if master is not None:
        record["master"] = {k: master[k] for k in ("eid", "name", "address") if k in master}
    return record
