"""The security manager "securitym": access checks.

  access_check  for each checked object (scope GUID, operation IDs, right
                names), what the caller holds on it

The caller is the token in the request, else the principal of the session
the request belongs to, else the user logged in on the link; without any
of them nothing is granted. The scenario's "rights" say who holds what:

    {"sid": "S-1-5-32-10", "scope": "8c3e7755-...",
     "names": ["Log in to RL Hubward"], "operations": [23, 54]}

("sid" "*" grants to everybody). The answer has one access entry per check,
in the checks' order: the names and operations asked for that are granted
(all granted ones when the check asks for none).

Answers a test can ask for, to see how the panel copes (scenario key
"securitym", settable at run time with the control "scenario" command):

    {"answer": "normal"}       the access entries above (the default)
    {"answer": "no_section"}   an "ok" answer without data/securitym
    {"answer": "bad_aces"}     data/securitym holding an access entry whose
                               scope is not a GUID
A request that gets no answer at all is the fault switch "no_reply".
"""

from .. import directory, ids, records
from .base import AgentError, ERR_BAD_REQUEST, Service, ok_reply

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "securitym" (or none), data/access_check (2033) holding
#            checks (2081) / check (1456)* and, optionally, token (1399)
#   reply    data/securitym/ace (2027)*, each scope, operations/op*, names/name*
TARGET = "securitym"
EVERYBODY = "*"
ANSWERS = ("normal", "no_section", "bad_aces")
# -------------------------------------------------------------------------------------


def granted(rights, sids, scope):
    """(names, operations) that the SIDs hold on scope, in the rights'
    order, each once."""
    names, operations = [], []
    for right in rights:
        if right["scope"] != scope or (right["sid"] != EVERYBODY and right["sid"] not in sids):
            continue
        names += [n for n in right["names"] if n not in names]
        operations += [o for o in right["operations"] if o not in operations]
    return names, operations


def answer(check, names, operations):
    """The access entry of a check: what it asks for that is granted."""
    if check["names"] or check["operations"]:
        names = [n for n in check["names"] if n in names]
        operations = [o for o in check["operations"] if o in operations]
    return {"scope": check["scope"], "names": names, "operations": operations}


class SecurityMService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {ids.ACCESS_CHECK: "access_check"}
    # The panel's UI filter sends its check without naming the target.
    bare_commands = (ids.ACCESS_CHECK,)

    def access_check(self, request):
        n = request.names
        checks = []
        for element in request.command.findall(f"{n(ids.CHECKS)}/{n(ids.CHECK)}"):
            try:
                checks.append(records.read_check(element))
            except ValueError as e:
                raise AgentError(ERR_BAD_REQUEST, str(e)) from None
        sids = self._caller_sids(request)
        how = request.scenario.get("securitym", {}).get("answer", "normal")
        if how not in ANSWERS:
            raise AgentError(ERR_BAD_REQUEST, f"securitym.answer must be one of {ANSWERS}")
        if how == "no_section":
            return ok_reply(request)
        reply, group = request.manager_reply()
        if how == "bad_aces":
            records.write_ace(group, n(ids.ACE), {"scope": "not-a-guid", "names": [],
                                                  "operations": []})
            return reply
        for check in checks:
            names, operations = granted(request.scenario["rights"], sids, check["scope"])
            records.write_ace(group, n(ids.ACE), answer(check, names, operations))
        return reply

    @staticmethod
    def _caller_sids(request):
        element = request.child(ids.TOKEN)
        if element is not None:
            token = records.read_token(element)
            if token is None:
                raise AgentError(ERR_BAD_REQUEST, "token has no user_sid")
        else:
            token = request.caller_token()
        return set(directory.token_sids(token)) if token is not None else set()

