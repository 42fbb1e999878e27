"""The stand-in agent's services, one module each, in one table.

A new service is a Service subclass in its own module, added to SERVICES.
The agent builds one instance of each at start; requests find theirs by
target name or by the group element under "data" (see base.py).
"""

from .. import codec
from .authm import AuthMService
from .echo import EchoService
from .filer import FilerService
from .infrastructurem import InfrastructureMService
from .op_log import OpLogService
from .pager import PagerService
from .pager2 import Pager2Service
from .securitym import SecurityMService
from .servergroup import ServerGroupService
from .sessionm import SessionMService
from .sso import SSOService
from .system import SystemService
from .userprofile import UserProfileService

SERVICES = (SystemService, Pager2Service, OpLogService, AuthMService, SessionMService,
            SecurityMService, InfrastructureMService, UserProfileService, SSOService,
            ServerGroupService, FilerService, EchoService, PagerService)


class Registry:
    def __init__(self, agent, classes=SERVICES):
        self.by_target = {}
        self.by_group = {}  # group element or bare command -> service
        self.services = []
        for cls in classes:
            service = cls(agent)
            self.services.append(service)
            for name in cls.targets:
                self.by_target[name] = service
            if cls.group is not None:
                self.by_group[agent.names(cls.group)] = service
            for ident in cls.bare_commands:
                self.by_group[service.element_name(ident)] = service

    def find(self, target, data):
        """(service, commands, reason): the service is None when no service
        takes the request (reason says why); commands are the command
        element and the ones that follow it (a transaction), empty when the
        request names none."""
        first = codec.first_child(data) if data is not None else None
        service = self.by_target.get(target)
        if service is None:
            if target and target not in self.by_group:
                return None, [], f"unknown target {target}"
            if first is None or first.tag not in self.by_group:
                what = first.tag if first is not None else "nothing"
                return None, [], f"no service for {what}"
            service = self.by_group[first.tag]
        parent = data
        if first is not None and first.tag in service.group_names():
            parent = first
        return service, list(parent) if parent is not None else [], ""
