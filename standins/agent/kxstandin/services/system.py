"""The agent's system group "system": log-on, configuration, subscriptions,
one-time log-ons and vocabularies.

Requests come as data/system/<command> or, with the target "system", as
data/<command>:
  login          an auth name (login_name, realm) and the password in
                 Base64; accepted: data/system/token with the user's token;
                 refused: error 403
  configuration  (1438) empty: the query, answered with an element of the
                 same ID under data holding the agent's configuration
                 record; with text: the daemon's configuration file, in
                 Base64, as the panel's update-config sends it; kept as
                 system.uploaded_configuration and answered ok when it is
                 well-formed XML, else error 400
  subscribe      one name element per event name; the link then receives
                 events sent to those names. A name the scenario's
                 subscriptions.refuse lists fails the whole request (403)
  unsubscribe    the same form, when the element table names it
  ping           answered with the ok mark
  generate_pass  one-time log-on credentials for an environment: an auth
                 name that the session manager logs on once, with an
                 empty password (directory.py)
  get_vocabulary the environment's vocabularies, filtered by names,
                 categories and parameter names (vocabularies.py)
"""

from .. import codec, directory, ids, records, scenario as scenario_mod, vocabularies
from .base import (AgentError, ERR_BAD_REQUEST, ERR_LOGIN_REFUSED, ERR_NOT_FOUND, Service,
                   ok_reply)

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   login          data/system/login: auth name members, password (1032)
#                  reply data/system/token (1399)
#   configuration  data/system/configuration (1438), empty or holding a
#                  document in Base64; reply data/configuration (the
#                  record) or data/ok
#   subscribe      data/system/subscribe (1428) / name (1026)*;  reply data/ok
#   generate_pass  data/generate_pass (3117) / eid (1866)
#                  reply data/system/auth_name (3010)
#   get_vocabulary data/get_vocabulary (3116): names (3029) / name*,
#                  categories (3209) / category (1010)*, parameters (3013) /
#                  param (1017)*;  reply data/system/vocabularies (3208)
TARGET = "system"
ERR_SUBSCRIPTION_REFUSED = 403
# -------------------------------------------------------------------------------------


class SystemService(Service):
    name = TARGET
    targets = (TARGET,)
    group = ids.SYSTEM
    commands = {
        ids.LOGIN: "login",
        ids.CONFIG_QUERY: "configuration",
        ids.SUBSCRIBE: "subscribe",
        ids.PING: "ping",
        ids.GENERATE_PASS: "generate_pass",
        ids.GET_VOCABULARY: "get_vocabulary",
    }
    slow_commands = (ids.GET_VOCABULARY,)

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
        password = request.password(ids.PASSWORD)
        user = directory.authenticate(request.scenario, name, realm, password)
        if user is None:
            raise AgentError(ERR_LOGIN_REFUSED, "authentication failed")
        request.link.user = user
        reply, group = request.reply_in_group()
        records.write_token(group, directory.token_of_user(request.scenario, user))
        return reply

    # -- configuration ------------------------------------------------------

    def configuration(self, request):
        text = codec.element_text(request.command)
        if text.strip():
            request.scenario["system"]["uploaded_configuration"] = self._document(text)
            return ok_reply(request)
        reply = request.reply()
        # The configuration's element carries the query's ID (1438): the
        # framework's configuration tag.
        codec.from_json(reply.ensure_data(), request.names.CONFIG_QUERY,
                        scenario_mod.configuration_record(request.scenario))
        return reply

    @staticmethod
    def _document(text):
        try:
            document = codec.b64decode(text).decode("utf-8")
            codec.parse_xml(document.encode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            raise AgentError(ERR_BAD_REQUEST, "configuration is not Base64 text") from None
        except codec.DecodeError:
            raise AgentError(ERR_BAD_REQUEST, "configuration is not well-formed XML") from None
        return document

    # -- subscriptions ------------------------------------------------------

    def _event_names(self, request):
        tag = self.agent.names(ids.NAME)
        return [codec.element_text(e) for e in request.command.findall(tag)
                if codec.element_text(e)]

    def subscribe(self, request):
        names = self._event_names(request)
        refused = [n for n in names if n in request.scenario["subscriptions"]["refuse"]]
        if refused:
            raise AgentError(ERR_SUBSCRIPTION_REFUSED,
                             "subscription refused: " + ", ".join(refused))
        request.link.subscriptions.update(names)
        return ok_reply(request)

    def unsubscribe(self, request):
        request.link.subscriptions.difference_update(self._event_names(request))
        return ok_reply(request)

    def ping(self, request):
        return ok_reply(request)

    # -- one-time log-ons and vocabularies --------------------------------------

    def generate_pass(self, request):
        eid = request.text(ids.EID).strip().lower()
        if eid and eid != records.NIL_GUID and directory.environment(request.scenario, eid) is None:
            raise AgentError(ERR_NOT_FOUND, f"unknown environment {eid}")
        login = directory.issue_one_time_login(
            request.scenario, "" if eid == records.NIL_GUID else eid)
        reply, group = request.manager_reply()
        records.write_auth_name(group, login["login_name"], login["realm"],
                                tag=request.names(ids.AUTH_NAME))
        return reply

    @staticmethod
    def _vocabulary_owner(request):
        """The environment whose vocabularies a request gets: the one it is
        addressed to, its node for a container; None (all) when it names
        none or one the scenario does not know."""
        env = directory.environment(request.scenario, request.destination_host())
        if env is None:
            return None
        if env.get("type") == "container" and env.get("parent"):
            return env["parent"]
        return env["eid"]

    def get_vocabulary(self, request):
        n = request.names

        def items(list_id, item_id):
            return [codec.element_text(e) for e in
                    request.command.findall(f"{n(list_id)}/{n(item_id)}")
                    if codec.element_text(e)]

        found = vocabularies.select(request.scenario, names=items(ids.NAMES, ids.NAME),
                                    categories=items(ids.CATEGORIES, ids.CATEGORY),
                                    eid=self._vocabulary_owner(request))
        reply, group = request.manager_reply()
        vocabularies.write(group, n, found, parameters=items(ids.PARAMETERS, ids.PARAM))
        return reply
