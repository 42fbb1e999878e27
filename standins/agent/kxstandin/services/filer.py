"""The file service "filer": uploads into the agent's files.

  upload  one piece of a file: its destination path, size, offset and bytes.
          Offset -2 starts the file anew; any other offset writes the piece
          there (at most at the file's end: no holes). Answered ok.

The files are kept in the scenario's "files" object, path to content in
Base64, so a test reads what arrived through the control socket.
"""

from .. import codec, ids
from .base import AgentError, ERR_BAD_REQUEST, Service, ok_reply

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "filer", data/upload (1160): flags (3025), file_info (1161)
#            holding source_path (3212), destination_path (3213), size (1024),
#            offset (3214) and content (1021, Base64)
#   reply    data/ok
TARGET = "filer"
FIRST_PIECE = -2
# -------------------------------------------------------------------------------------


def _number(request, ident, parent):
    text = request.text(ident, parent).strip()
    try:
        return int(text, 10)
    except ValueError:
        raise AgentError(ERR_BAD_REQUEST,
                         f"{request.names(ident)} '{text}' is not a number") from None


class FilerService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {ids.UPLOAD: "upload"}

    def upload(self, request):
        info = request.required(ids.FILE_INFO)
        path = request.text(ids.DESTINATION_PATH, info)
        if not path:
            raise AgentError(ERR_BAD_REQUEST, "destination_path is missing")
        size = _number(request, ids.SIZE, info)
        offset = _number(request, ids.OFFSET, info)
        try:
            piece = codec.b64decode(request.text(ids.CONTENT, info))
        except ValueError:
            raise AgentError(ERR_BAD_REQUEST, "content is not Base64") from None
        if len(piece) != size:
            raise AgentError(ERR_BAD_REQUEST, f"size {size} but {len(piece)} bytes came")

        files = request.scenario.setdefault("files", {})
        if offset == FIRST_PIECE:
            content = b""
            offset = 0
        else:
            content = codec.b64decode(files.get(path, ""))
        if not 0 <= offset <= len(content):
            raise AgentError(ERR_BAD_REQUEST, f"offset {offset} is outside the file")
        content = content[:offset] + piece + content[offset + len(piece):]
        files[path] = codec.b64encode(content)
        return ok_reply(request)
