"""The file service "filer": uploads into the agent's files.

  upload  one piece of a file: its destination path, size, offset and bytes.
          Offset -2 starts the file anew; any other offset writes the piece
          there (at most at the file's end: no holes). Answered ok.

The files are kept in the scenario, content in Base64, so a test reads what
arrived through the control socket:

  "files"    path -> content, whatever the environment (the last write);
  "uploads"  environment -> path -> content, the environment being the
             request's destination host (dst/host; "" when it names none);
  "upload_pieces"  every piece in arrival order: {"eid", "path", "offset",
             "size"}.

A test makes uploads fail with the scenario's "filer" settings:

  {"fail_at_chunk": 2, "code": 507, "text": "disk full"}

refuses the second piece (counting from 1 over every upload since the
setting was made; code and text optional, default 500 "upload failed"),
and the pieces after it are served again.
"""

from .. import codec, ids
from .base import AgentError, ERR_BAD_REQUEST, ERR_INTERNAL, Service, ok_reply

# ---- wire form (docs/agent-requests.md) -------------------------------------------
#   request  target "filer", dst/host the environment, data/upload (1160):
#            flags (3025), file_info (1161) holding source_path (3212),
#            destination_path (3213), size (1024), offset (3214) and content
#            (1021, Base64)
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


def _write(files, path, offset, piece):
    """The file's new content (Base64) after the piece; AgentError for a
    piece past the end."""
    if offset == FIRST_PIECE:
        content, offset = b"", 0
    else:
        content = codec.b64decode(files.get(path, ""))
    if not 0 <= offset <= len(content):
        raise AgentError(ERR_BAD_REQUEST, f"offset {offset} is outside the file")
    return codec.b64encode(content[:offset] + piece + content[offset + len(piece):])


class FilerService(Service):
    name = TARGET
    targets = (TARGET,)
    commands = {ids.UPLOAD: "upload"}

    def _maybe_fail(self, scenario):
        settings = scenario.get("filer") or {}
        fail_at = settings.get("fail_at_chunk")
        if not isinstance(fail_at, int) or fail_at < 1:
            return
        seen = settings.get("pieces_seen", 0) + 1
        settings["pieces_seen"] = seen
        if seen == fail_at:
            raise AgentError(settings.get("code", ERR_INTERNAL),
                             settings.get("text", "upload failed"))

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

        scenario = request.scenario
        eid = request.destination_host()
        scenario.setdefault("upload_pieces", []).append(
            {"eid": eid, "path": path, "offset": offset, "size": size})
        self._maybe_fail(scenario)
        files = scenario.setdefault("files", {})
        uploads = scenario.setdefault("uploads", {}).setdefault(eid, {})
        uploads[path] = _write(uploads, path, offset, piece)
        files[path] = _write(files, path, offset, piece)
        return ok_reply(request)
