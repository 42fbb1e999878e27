"""The stand-in agent's services, one module each, in one table.

A new service is a Service subclass in its own module, added to SERVICES.
The agent builds one instance of each at start; requests find theirs by
target name or by the group element under "data" (see base.py).
"""

from .. import codec
from .echo import EchoService
from .op_log import OpLogService
from .pager2 import Pager2Service
from .system import SystemService

SERVICES = (SystemService, Pager2Service, OpLogService, EchoService)


class Registry:
    def __init__(self, agent, classes=SERVICES):
        self.by_target = {}
        self.by_group = {}
        self.services = []
        for cls in classes:
            service = cls(agent)
            self.services.append(service)
            for name in cls.targets:
                self.by_target[name] = service
            if cls.group is not None:
                self.by_group[agent.names(cls.group)] = service

    def find(self, target, data):
        """(service, command element, reason): the service is None when no
        service takes the request (reason says why), the command is None
        when the request names none."""
        first = codec.first_child(data) if data is not None else None
        service = self.by_target.get(target)
        if service is None:
            if target and target not in self.by_group:
                return None, None, f"unknown target {target}"
            if first is None or first.tag not in self.by_group:
                what = first.tag if first is not None else "nothing"
                return None, None, f"no service for {what}"
            service = self.by_group[first.tag]
        if first is not None and service.group is not None \
                and first.tag == service.agent.names(service.group):
            first = codec.first_child(first)
        return service, first, ""
