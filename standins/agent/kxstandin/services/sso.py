"""The single-sign-on manager "sso".

  sso_login       opens an agent session from a single-sign-on response
                  (a SAML response) for an environment, checked against the
                  service provider's entity ID
  get_registered  the service-provider settings registered for an
                  environment

The scenario's "sso" holds both sides:

    {"providers": [{"eid": "GUID", "provider_id": "p1", "enabled": true,
                    "sp_entity_id": "https://panel/sp", ...}],
     "tickets":   [{"eid": "GUID", "response": "<samlp:Response .../>",
                    "user": "admin", "single_use": true}]}

A provider's members are those of the settings record (docs/records.md);
missing ones are empty. A provider with a "certificate" (PEM) accepts only
SAML 2.0 responses whose assertion carries an XML signature that verifies
against it (saml.py); the user is the one the signed assertion's NameID
names (its Base64 login before "_", else the whole NameID), looked up in
the environment's realm. A provider without one trusts its tickets
instead: a ticket is one response the identity provider issued, that
logs "user" (or the principal "sid") on at that environment, once unless
"single_use" is false. A log-on is refused (403) when the environment's
provider is not enabled, the entity ID differs, the signature does not
verify or no unused ticket matches the response; an environment without a
provider is 404.
"""

from .. import codec, directory, ids, records, saml, sessions
from .base import AgentError, ERR_BAD_REQUEST, ERR_LOGIN_REFUSED, ERR_NOT_FOUND, Service

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "sso", data/<command>
#     sso_login       sso_response (3210, Base64), eid (1866), sp_entity_id (3042)
#     get_registered  eid
#   reply    data/sso/...
#     sso_login       session (1748), token (1399)
#     get_registered  sso_config (3211): the settings record
TARGET = "sso"
CONFIG_MEMBERS = ("provider_id", "enabled", "sp_entity_id", "idp_entity_id", "sso_url",
                  "slo_url", "acs_url", "certificate", "name_id_format", "binding",
                  "metadata_url")
# -------------------------------------------------------------------------------------


class SSOService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {ids.SSO_LOGIN: "sso_login", ids.GET_REGISTERED: "get_registered"}

    @staticmethod
    def _eid(request):
        eid = request.text(ids.EID).strip().lower()
        if not eid:
            raise AgentError(ERR_BAD_REQUEST, "eid is missing")
        return eid

    @staticmethod
    def _provider(request, eid):
        for provider in request.scenario["sso"]["providers"]:
            if provider["eid"].lower() == eid:
                return provider
        raise AgentError(ERR_NOT_FOUND, f"no service provider is registered for {eid}")

    def get_registered(self, request):
        provider = self._provider(request, self._eid(request))
        reply, group = request.manager_reply()
        config = records.from_json(group, request.names(ids.SSO_CONFIG), {})
        for member in CONFIG_MEMBERS:
            value = provider.get(member, False if member == "enabled" else "")
            records.from_json(config, member, value)
        return reply

    def sso_login(self, request):
        element = request.required(ids.SSO_RESPONSE)
        try:
            response = codec.b64decode(codec.element_text(element)).decode("utf-8")
        except (ValueError, UnicodeDecodeError):
            raise AgentError(ERR_BAD_REQUEST, "sso_response is not Base64 text") from None
        eid = self._eid(request)
        provider = self._provider(request, eid)
        if not provider.get("enabled", False):
            raise AgentError(ERR_LOGIN_REFUSED, "single sign-on is not enabled")
        if request.text(ids.SP_ENTITY_ID) != provider.get("sp_entity_id", ""):
            raise AgentError(ERR_LOGIN_REFUSED, "unknown service provider")
        if provider.get("certificate"):
            token = self._signed_user(request.scenario, eid, response, provider["certificate"])
        else:
            token = self._take_ticket(request.scenario, eid, response)
        if token is None:
            raise AgentError(ERR_LOGIN_REFUSED, "authentication failed")
        session = sessions.create(request.scenario, token, kind="sso")
        reply, group = request.manager_reply()
        codec.put_text(group, request.names(ids.SESSION), session["id"])
        records.write_token(group, token, tag=request.names(ids.TOKEN))
        return reply

    @staticmethod
    def _signed_user(scenario, eid, response, certificate):
        """The token of the user the response's signed assertion names;
        None when the signature does not verify or names nobody known."""
        try:
            name_id = saml.verified_name_id(response, certificate)
        except saml.SAMLError:
            return None
        user = directory.find_user(scenario, saml.login_of(name_id), eid)
        if user is None or user["disabled"]:
            return None
        return directory.token_of_user(scenario, user)

    @staticmethod
    def _take_ticket(scenario, eid, response):
        """The token of the unused ticket that matches; the ticket is used
        up unless it may be used again. None when none matches."""
        for ticket in scenario["sso"]["tickets"]:
            if ticket["eid"].lower() != eid or ticket.get("response") != response:
                continue
            if ticket.get("used"):
                continue
            if "user" in ticket:
                user = directory.find_user(scenario, ticket["user"])
                token = (directory.token_of_user(scenario, user)
                         if user is not None and not user["disabled"] else None)
            else:
                token = directory.token_of_sid(scenario, ticket.get("sid", ""))
            if token is None:
                continue
            if ticket.get("single_use", True):
                ticket["used"] = True
            return token
        return None
