"""The agent's system command group: log-on, configuration, subscriptions.

Requests come as data/system/<command>, with an empty target or the target
"system":
  login         data/system/login holding an auth name (login_name, realm)
                and the password in Base64; accepted: data/system/token
                with the user's token; refused: an error answer
  configuration data/system/configuration (ID 1438); answered with an
                element of the same ID under data, holding the agent's
                configuration record (the master node among it)
  subscribe     data/system/subscribe with one name element per event name;
                the link then receives events sent to those names
  unsubscribe   the same form, when the element table names it
  ping          answered with the ok mark
"""

from .. import codec, ids, records, scenario as scenario_mod
from .base import (AgentError, ERR_BAD_REQUEST, ERR_LOGIN_REFUSED, Service,
                   ok_reply)

class SystemService(Service):
    name = "system"
    targets = ("system",)
    group = ids.SYSTEM
    commands = {
        ids.LOGIN: "login",
        ids.CONFIG_QUERY: "configuration",
        ids.SUBSCRIBE: "subscribe",
        ids.PING: "ping",
    }

    def __init__(self, agent):
        super().__init__(agent)
        unsubscribe = agent.table.ident("unsubscribe")
        if unsubscribe is not None:
            self._by_name["unsubscribe"] = self.unsubscribe

    # -- log-on -------------------------------------------------------------

    def is_login(self, element):
        return element.tag == self.agent.names(ids.LOGIN)

    def login(self, request):
        name, realm = records.read_auth_name(request.command)
        password_element = request.child(ids.PASSWORD)
        if password_element is None:
            raise AgentError(ERR_BAD_REQUEST, "password is missing")
        try:
            password = codec.b64decode(codec.element_text(password_element)).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            raise AgentError(ERR_BAD_REQUEST, "password is not Base64 text") from None
        user = scenario_mod.find_user(request.scenario, name, realm)
        if user is None or user["disabled"] or user["password"] != password:
            raise AgentError(ERR_LOGIN_REFUSED, "authentication failed")
        request.link.user = user
        reply, group = request.reply_in_group()
        records.write_token(group, self._with_group_sids(request.scenario, user))
        return reply

    @staticmethod
    def _with_group_sids(scenario, user):
        by_name = {g.get("name"): g.get("sid") for g in scenario.get("groups", [])}
        out = dict(user)
        out["group_sids"] = [by_name[g] for g in user["groups"] if by_name.get(g)]
        return out

    # -- configuration ------------------------------------------------------

    def configuration(self, request):
        reply = request.reply()
        # The configuration's element carries the query's ID (1438): the
        # framework's configuration tag.
        codec.from_json(reply.ensure_data(), request.names.CONFIG_QUERY,
                        scenario_mod.configuration_record(request.scenario))
        return reply

    # -- subscriptions ------------------------------------------------------

    def _names(self, request):
        tag = self.agent.names(ids.NAME)
        return [codec.element_text(e) for e in request.command.findall(tag)
                if codec.element_text(e)]

    def subscribe(self, request):
        request.link.subscriptions.update(self._names(request))
        return ok_reply(request)

    def unsubscribe(self, request):
        request.link.subscriptions.difference_update(self._names(request))
        return ok_reply(request)

    def ping(self, request):
        return ok_reply(request)
