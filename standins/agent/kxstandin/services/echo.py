"""A test service "echo": answers with a copy of the request's data part.

Any command is accepted. Tests use it to get answers of a chosen size (the
chunked form above the threshold) and to see what a request carried.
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
