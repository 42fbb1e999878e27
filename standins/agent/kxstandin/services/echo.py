"""A test service "echo": answers with a copy of the request's data part.

Any command is accepted, and any packet addressed to "echo" with a command
under its data is answered with the request's ID. Tests use it to get
answers of a chosen size (the chunked form above the threshold), to see
what a request carried, and as the peer of the stylesheets' own agent
exchanges (qy:send, qy:recv, qy:xchg).

Slow and silent answers come from the fault switches matched by service:

    {"kind": "delay", "seconds": 2, "match": {"service": "echo"}}
    {"kind": "no_reply", "match": {"service": "echo"}}

(faults.py; "count" limits how many requests they hit).
"""

from .base import Service, copy_children


class EchoService(Service):
    name = "echo"
    targets = ("echo",)
    group = None
    commands = {}

    def handle(self, request):
        reply = request.reply()
        copy_children(request.packet.data, reply.ensure_data())
        return reply

    def handle_all(self, requests):
        return self.handle(requests[0])
