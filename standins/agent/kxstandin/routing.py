"""Where a packet carries its origin, target and session.

This is the one place that follows the daemon's message class in these
matters; everything else in the stand-in asks these functions. The daemon's
message class keeps them as attributes of the root element:

    <packet version="4.5.0" id="7" type="2" origin="agentconn1"
            target="system" session="..." session_id="..."> ...

A message may name several targets (the framework's addTarget); they are
kept in the one "target" attribute, separated by blanks, the first being the
target proper.

Replies: the agent answers with the request's ID, addresses the reply to the
request's origin, signs it with the name of the service that answered,
keeps the request's session and session ID (as the daemon's own replies
do), and echoes the request's "cookie" element unchanged (the daemon parks
its routing there and takes it back from the reply).
"""

import copy

from . import codec

ORIGIN = "origin"
TARGET = "target"
SESSION = "session"
SESSION_ID = "session_id"
COOKIE = "cookie"

# The name the agent signs its own messages with.
AGENT_NAME = "kxagent"


def origin(packet):
    return packet.get(ORIGIN, "")


def set_origin(packet, name):
    packet.set(ORIGIN, name if name else None)


def targets(packet):
    return packet.get(TARGET, "").split()


def target(packet):
    names = targets(packet)
    return names[0] if names else ""


def set_target(packet, name):
    packet.set(TARGET, name if name else None)


def add_target(packet, name):
    names = targets(packet)
    if name not in names:
        names.append(name)
    packet.set(TARGET, " ".join(names))


def session(packet):
    return packet.get(SESSION, "")


def session_id(packet):
    return packet.get(SESSION_ID, "")


def greeting(connection_name):
    """The first message of a link: its target is the name under which the
    agent knows the connection."""
    packet = codec.Packet.new(type_flags=0)
    set_origin(packet, AGENT_NAME)
    set_target(packet, connection_name)
    return packet


def reply_to(request, sender, type_flags=0):
    """An empty answer to a request: same ID, addressed to its origin, with
    the request's cookie echoed."""
    reply = codec.Packet.new(msg_id=request.msg_id, type_flags=type_flags)
    set_origin(reply, sender or AGENT_NAME)
    set_target(reply, origin(request))
    for name in (SESSION, SESSION_ID):
        reply.set(name, request.get(name))
    echo_cookie(request, reply)
    return reply


def echo_cookie(request, reply):
    cookie = request.child(COOKIE)
    if cookie is None:
        return
    old = reply.child(COOKIE)
    if old is not None:
        reply.root.remove(old)
    reply.root.append(copy.deepcopy(cookie))


def event(name, sender=AGENT_NAME):
    """An event message for a subscribed name: no ID, target the name."""
    packet = codec.Packet.new(type_flags=0)
    set_origin(packet, sender)
    set_target(packet, name)
    return packet
