"""The infrastructure manager "infrastructurem": the folder tree of nodes,
containers and virtual machines.

  list_nodes         the nodes below a parent, down to a depth
  get_physical_root  the root of the infrastructure tree
  get_logical_root   the root of the logical folder tree

The tree is the scenario's "infrastructure":

    {"physical_root": "GUID", "logical_root": "GUID",
     "nodes": [{"id": "GUID", "parent": "GUID", "type": 1, "flags": 0,
                "folder": {"title": "Servers", "flags": 0,
                           "description": "..."}}]}

A list names every node below the parent (not the parent itself) in
depth-first order, children in the order of the scenario, each with its
depth below the parent (1 for a child) and its number of children; a
folder carries its attributes. A depth below 1 lists the children only.
An unknown parent is error 404; a tree without the root asked for too.
"""

import xml.etree.ElementTree as ET

from .. import codec, ids
from .base import AgentError, ERR_BAD_REQUEST, ERR_NOT_FOUND, Service

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "infrastructurem", data/<command>
#     list_nodes         parent (1870, GUID), depth (3034)
#     get_physical_root, get_logical_root   nothing
#   reply    data/infrastructurem/...
#     list_nodes  infrastructure_node (3204)*: id, type, flags, depth,
#                 child_count, folder_attributes (title, flags, description?)
#     the roots   id (1651, GUID)
TARGET = "infrastructurem"
# -------------------------------------------------------------------------------------


def children_of(nodes, parent):
    return [node for node in nodes if node.get("parent", "").lower() == parent]


def walk(nodes, parent, depth, level=1, seen=None):
    """(node, level) of the nodes below parent, depth-first; a cycle in the
    scenario's tree is not followed twice."""
    seen = set() if seen is None else seen
    for node in children_of(nodes, parent):
        key = node["id"].lower()
        if key in seen:
            continue
        seen.add(key)
        yield node, level
        if level < depth:
            yield from walk(nodes, key, depth, level + 1, seen)


class InfrastructureMService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {
        ids.LIST_NODES: "list_nodes",
        ids.GET_PHYSICAL_ROOT: "get_physical_root",
        ids.GET_LOGICAL_ROOT: "get_logical_root",
    }
    slow_commands = (ids.LIST_NODES,)

    def _tree(self, request):
        return request.scenario["infrastructure"]

    def list_nodes(self, request):
        tree = self._tree(request)
        parent = request.text(ids.PARENT).strip().lower()
        if not parent:
            raise AgentError(ERR_BAD_REQUEST, "parent is missing")
        depth_text = request.text(ids.DEPTH, default="1").strip() or "1"
        try:
            depth = int(depth_text, 10)
        except ValueError:
            raise AgentError(ERR_BAD_REQUEST, f"depth '{depth_text}' is not a number") from None
        roots = {tree.get(k, "").lower() for k in ("physical_root", "logical_root")}
        known = {node["id"].lower() for node in tree["nodes"]} | (roots - {""})
        if parent not in known:
            raise AgentError(ERR_NOT_FOUND, f"unknown node {parent}")

        reply, group = request.manager_reply()
        for node, level in walk(tree["nodes"], parent, max(depth, 1)):
            self._write_node(request, group, tree["nodes"], node, level)
        return reply

    @staticmethod
    def _write_node(request, group, nodes, node, level):
        n = request.names
        element = ET.SubElement(group, n(ids.INFRASTRUCTURE_NODE))
        codec.put_text(element, n(ids.ID), node["id"])
        codec.put_text(element, n(ids.TYPE), node.get("type", 0))
        codec.put_text(element, "flags", node.get("flags", 0))
        codec.put_text(element, "depth", level)
        codec.put_text(element, "child_count", len(children_of(nodes, node["id"].lower())))
        folder = node.get("folder")
        if isinstance(folder, dict):
            attributes = ET.SubElement(element, "folder_attributes")
            codec.put_text(attributes, "title", folder.get("title", ""))
            codec.put_text(attributes, "flags", folder.get("flags", 0))
            if "description" in folder:
                codec.put_text(attributes, "description", folder["description"])

    def _root(self, request, key):
        root = self._tree(request).get(key)
        if not root:
            raise AgentError(ERR_NOT_FOUND, f"no {key.replace('_', ' ')}")
        reply, group = request.manager_reply()
        codec.put_text(group, request.names(ids.ID), root)
        return reply

    def get_physical_root(self, request):
        return self._root(request, "physical_root")

    def get_logical_root(self, request):
        return self._root(request, "logical_root")
