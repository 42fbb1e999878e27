"""What every service of the stand-in agent is built on.

A service answers the requests addressed to it. It is found by the
request's target (its `targets`) or, when the target names no service, by
the group element under "data" (its `group`, an element ID, e.g. "system")
or by a command that may stand alone under "data" (its `bare_commands`).
Its commands are a table from the command element's ID (or its name, for
names the element table may lack) to a method; the command element is the
first child of the group element, or of "data" when the request has no
group element. An element named like the target counts as the group
element too: the daemon's request agents write a command of a target's
command group as data/<target>/<command>. A method takes a Request and
returns the reply packet (made with request.reply()), or raises AgentError
for an error answer. Names of elements come from the element table
(request.names). Commands whose work grows with the scenario (every
environment, every row of a view) are listed in `slow_commands`: the agent
serves them on its service thread (worker.py), so that its loop goes on
reading meanwhile.
"""

import copy
import xml.etree.ElementTree as ET

from .. import codec, directory, ids, routing, sessions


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
ERR_NOT_FOUND = 404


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

    def manager_reply(self):
        """An answer whose results go under an element named like the
        service's target (data/<target>/...), the form the daemon's manager
        agents read, and that element."""
        reply = self.reply()
        group = ET.SubElement(reply.ensure_data(), self.service.targets[0])
        return reply, group

    @property
    def group_element(self):
        data = self.packet.data
        if data is None or self.service.group is None:
            return None
        return data.find(self.names(self.service.group))

    def destination_host(self):
        """The header's destination host (dst/host) in lower case, "" when
        the request names none: the environment a request agent was made
        for."""
        dst = self.packet.root.find(self.names(ids.DST))
        host = dst.find(self.names(ids.HOST)) if dst is not None else None
        return codec.element_text(host).strip().lower() if host is not None else ""

    def child(self, ident, parent=None):
        """A child of the command (or of parent) by element ID or name."""
        parent = self.command if parent is None else parent
        return parent.find(self.names(ident) if isinstance(ident, int) else ident)

    def text(self, ident, parent=None, default=""):
        child = self.child(ident, parent)
        return default if child is None else codec.element_text(child)

    def required(self, ident, parent=None):
        """A child that must be there; error 400 naming it otherwise."""
        child = self.child(ident, parent)
        if child is None:
            name = self.names(ident) if isinstance(ident, int) else ident
            raise AgentError(ERR_BAD_REQUEST, f"{name} is missing")
        return child

    def password(self, ident):
        """The Base64 password of child ident as text; error 400 when it is
        missing or not Base64 UTF-8 text."""
        element = self.child(ident)
        if element is None:
            raise AgentError(ERR_BAD_REQUEST, "password is missing")
        try:
            return codec.b64decode(codec.element_text(element)).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            raise AgentError(ERR_BAD_REQUEST, "password is not Base64 text") from None

    # -- whose request ----------------------------------------------------

    @property
    def session_id(self):
        """The agent session the request belongs to: the request's session
        ID, else its session ("" for none)."""
        return routing.session_id(self.packet) or routing.session(self.packet)

    def session(self, session_id=None):
        """The live session named by session_id (default: the request's);
        AgentError with the session manager's code otherwise."""
        try:
            return sessions.find(self.scenario, self.session_id if session_id is None
                                 else session_id)
        except sessions.SessionError as e:
            raise AgentError(e.code, e.text) from None

    def caller_token(self):
        """The token the request acts with: its session's, else the link's
        logged-in user's, else None (an anonymous local link)."""
        if self.session_id:
            session = self.session()
            try:
                return sessions.token(self.scenario, session)
            except sessions.SessionError as e:
                raise AgentError(e.code, e.text) from None
        if self.link.user is not None:
            return directory.token_of_user(self.scenario, self.link.user)
        return None


class Service:
    name = ""
    targets = ()  # request targets that name this service
    group = None  # element ID of the group element under "data"
    commands = {}  # command element ID (or name) -> method name
    bare_commands = ()  # commands that find the service without a target
    slow_commands = ()  # commands whose work grows with the scenario

    def __init__(self, agent):
        self.agent = agent
        self._by_name = {}
        for ident, method in self.commands.items():
            self._by_name[self.element_name(ident)] = getattr(self, method)
        self._slow = {self.element_name(ident) for ident in self.slow_commands}

    def element_name(self, ident):
        return self.agent.names(ident) if isinstance(ident, int) else ident

    def group_names(self):
        """Tags that are this service's group element under "data"."""
        names = set(self.targets)
        if self.group is not None:
            names.add(self.agent.names(self.group))
        return names

    def command_for(self, element):
        return self._by_name.get(element.tag)

    def is_slow(self, commands):
        """Whether serving these commands of one request can take long."""
        return any(command.tag in self._slow for command in commands)

    def handle(self, request):
        method = self.command_for(request.command)
        if method is None:
            raise AgentError(ERR_UNKNOWN_COMMAND, f"unknown command {request.command.tag}")
        return method(request)

    def handle_all(self, requests):
        """One answer to the commands of one request message: a transaction
        puts several commands into it, and the one answer answers all of
        them. The first error is the answer; the results are merged."""
        answer = None
        for request in requests:
            reply = self.handle(request)
            answer = reply if answer is None else self.merge(answer, reply)
        return answer

    def merge(self, answer, reply):
        """Adds the data of reply to answer: one ok mark, one result element
        named like the target holding the results of every command."""
        data = answer.ensure_data()
        for child in list(reply.ensure_data()):
            same = data.find(child.tag)
            if same is not None and child.tag == self.agent.names(ids.OK):
                continue
            if same is not None and child.tag in self.targets:
                same.extend(list(child))
                continue
            data.append(child)
        return answer


def ok_reply(request):
    """A plain answer holding the ok mark."""
    reply = request.reply()
    ET.SubElement(reply.ensure_data(), request.names.OK)
    return reply


def copy_children(source, target):
    for child in source:
        target.append(copy.deepcopy(child))
