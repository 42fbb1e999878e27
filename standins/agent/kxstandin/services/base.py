"""What every service of the stand-in agent is built on.

A service answers the requests addressed to it. It is found by the
request's target (its `targets`) or, when the target names no service, by
the group element under "data" (its `group`, an element ID, e.g. "system").
Its commands are a table from the command element's ID to a method; the
command element is the first child of the group element, or of "data" when
the request has no group element. A method takes a Request and returns the
reply packet (made with request.reply()), or raises AgentError for an error
answer. Names of elements come from the element table (request.names).
"""

import copy
import xml.etree.ElementTree as ET

from .. import codec, ids, routing


class AgentError(Exception):
    """An error answer: element 1396 holding the code (1405) and text (1224)."""

    def __init__(self, code, text):
        super().__init__(f"{code} {text}")
        self.code = code
        self.text = text


# Error codes of the stand-in's answers, kept in one place.
ERR_UNKNOWN_TARGET = 404
ERR_UNKNOWN_COMMAND = 405
ERR_BAD_REQUEST = 400
ERR_LOGIN_REQUIRED = 401
ERR_LOGIN_REFUSED = 403
ERR_INTERNAL = 500


class Names:
    """Element names by ID through the element table: names.DATA etc."""

    def __init__(self, table):
        self._table = table

    def __call__(self, ident):
        return self._table.name(ident)

    def __getattr__(self, attr):
        ident = getattr(ids, attr, None)
        if not isinstance(ident, int):
            raise AttributeError(attr)
        return self._table.name(ident)


class Request:
    """One request as a service sees it."""

    def __init__(self, agent, link, packet, service, command):
        self.agent = agent
        self.link = link
        self.packet = packet
        self.service = service
        self.command = command  # the command element, never None here
        self.names = agent.names

    @property
    def scenario(self):
        return self.agent.scenario

    def reply(self, type_flags=0):
        """An empty answer: request ID, target the request's origin, the
        cookie echoed, signed by the service."""
        return routing.reply_to(self.packet, self.service.name, type_flags)

    def reply_in_group(self):
        """An answer whose data holds the request's group element (e.g.
        data/system), and that element."""
        reply = self.reply()
        group = reply.ensure_data()
        if self.service.group is not None and self.group_element is not None:
            group = ET.SubElement(group, self.names(self.service.group))
        return reply, group

    @property
    def group_element(self):
        data = self.packet.data
        if data is None or self.service.group is None:
            return None
        return data.find(self.names(self.service.group))

    def child(self, ident, parent=None):
        parent = self.command if parent is None else parent
        return parent.find(self.names(ident))

    def text(self, ident, parent=None, default=""):
        child = self.child(ident, parent)
        return default if child is None else codec.element_text(child)


class Service:
    name = ""
    targets = ()  # request targets that name this service
    group = None  # element ID of the group element under "data"
    commands = {}  # command element ID -> method name

    def __init__(self, agent):
        self.agent = agent
        self._by_name = {}
        for ident, method in self.commands.items():
            self._by_name[agent.names(ident)] = getattr(self, method)

    def command_for(self, element):
        return self._by_name.get(element.tag)

    def handle(self, request):
        method = self.command_for(request.command)
        if method is None:
            raise AgentError(ERR_UNKNOWN_COMMAND, f"unknown command {request.command.tag}")
        return method(request)


def ok_reply(request):
    """A plain answer holding the ok mark."""
    reply = request.reply()
    ET.SubElement(reply.ensure_data(), request.names.OK)
    return reply


def copy_children(source, target):
    for child in source:
        target.append(copy.deepcopy(child))
