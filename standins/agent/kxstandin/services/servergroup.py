"""The server group "servergroup": its environments and vocabularies.

  get_info        the records of the given environments (every environment
                  when none is given; unknown ones are left out)
  get_vocabulary  the given vocabularies (every one when none is given)

Environments are the scenario's "environments":

    {"eid": "GUID", "name": "ct101", "type": "container", "parent": "GUID",
     "address": "10.0.0.2", "status": {"state": 6, "transition": 0},
     "config": {"os": {"type": "linux"}, "architecture": "x86_64"}}

Vocabularies: vocabularies.py.
"""

import xml.etree.ElementTree as ET

from .. import codec, ids, records, vocabularies
from .base import Service

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "servergroup", data/<command>
#     get_info        environments (3020) / eid (1866)*, mask (3206)
#     get_vocabulary  vocabularies (3208) / vocabulary (1871)*: name, version
#   reply    data/servergroup/...
#     get_info        environment (3207)*: eid, name, type, parent, address,
#                     status (state, transition), config (1185, as given)
#     get_vocabulary  vocabularies (vocabularies.py)
TARGET = "servergroup"
# The status of an environment the scenario gives none for: running.
DEFAULT_STATUS = {"state": 6, "transition": 0}
# -------------------------------------------------------------------------------------


def write_environment(parent, names, env):
    element = ET.SubElement(parent, names(ids.ENVIRONMENT))
    codec.put_text(element, names(ids.EID), env.get("eid", ""))
    for key, ident in (("name", ids.NAME), ("type", ids.TYPE), ("parent", ids.PARENT)):
        if key in env:
            codec.put_text(element, names(ident), env[key])
    if "address" in env:
        codec.put_text(element, "address", env["address"])
    status = env.get("status", DEFAULT_STATUS)
    holder = ET.SubElement(element, names(ids.STATUS))
    codec.put_text(holder, "state", status.get("state", 1))
    codec.put_text(holder, "transition", status.get("transition", 0))
    if isinstance(env.get("config"), dict):
        records.from_json(element, "config", env["config"])
    return element


class ServerGroupService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {ids.GET_INFO: "get_info", ids.GET_VOCABULARY: "get_vocabulary"}
    slow_commands = (ids.GET_INFO, ids.GET_VOCABULARY)

    def get_info(self, request):
        n = request.names
        wanted = [codec.element_text(e).strip().lower()
                  for e in request.command.findall(f"{n(ids.ENVIRONMENTS)}/{n(ids.EID)}")]
        reply, group = request.manager_reply()
        for env in request.scenario["environments"]:
            if wanted and env.get("eid", "").lower() not in wanted:
                continue
            write_environment(group, n, env)
        return reply

    def get_vocabulary(self, request):
        n = request.names
        versions = {}
        for element in request.command.findall(f"{n(ids.VOCABULARIES)}/{n(ids.VOCABULARY)}"):
            name = request.text(ids.NAME, element)
            if name:
                versions[name] = request.text(ids.VERSION, element)
        found = vocabularies.select(request.scenario, names=list(versions), versions=versions)
        reply, group = request.manager_reply()
        vocabularies.write(group, n, found)
        return reply
