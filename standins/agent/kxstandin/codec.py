"""Wire form of agent messages: NUL-framed XML "packet" documents.

A message is its XML text followed by one NUL byte. The root element
"packet" carries the header as attributes ("version", "time", "progress",
"log", "type", "id", "priority", "uid", "timeout", "timeout_limit"); the
payload is the child element "data". How origin, target and session travel
is kept apart in routing.py, so that only one module follows the daemon's
choice there.

Packets are ElementTree trees: the stand-in never needs more than reading
and writing a few elements, and the standard library parser (expat) neither
loads external entities nor fetches anything.
"""

import base64
import xml.etree.ElementTree as ET

NUL = b"\0"
# A message longer than this ends the link: the stand-in is a test double,
# it needs no more, and an unbounded buffer would let a broken peer eat memory.
MAX_MESSAGE = 64 * 1024 * 1024

VERSION = "4.5.0"

# Type flags.
FLAG_PROGRESS = 0x1  # an interim message; waiters skip it
FLAG_REPLY_WANTED = 0x2
FLAG_PROGRESS_REPORT = 0x10  # a progress report of a running request
FLAG_FIRST_CHUNK = 0x40
FLAG_LAST_CHUNK = 0x80
FLAG_CHUNK = 0x100
FLAG_LINK_DOWN = 0x400


class DecodeError(Exception):
    """A framed message is not a well-formed packet."""


class Framer:
    """Splits a byte stream into NUL-terminated messages.

    feed() takes any number of bytes and returns the complete messages they
    finish (without the NUL); the rest waits for the next call. A message
    longer than the limit raises OverflowError.
    """

    def __init__(self, limit=MAX_MESSAGE):
        self._buffer = bytearray()
        self._limit = limit

    def feed(self, chunk):
        self._buffer += chunk
        messages = []
        while True:
            end = self._buffer.find(NUL)
            if end < 0:
                break
            messages.append(bytes(self._buffer[:end]))
            del self._buffer[: end + 1]
        if len(self._buffer) > self._limit:
            raise OverflowError(f"message longer than {self._limit} bytes")
        return messages

    @property
    def pending(self):
        return len(self._buffer)


def frame(text):
    """Bytes on the wire for a message text (str or bytes)."""
    if isinstance(text, str):
        text = text.encode("utf-8")
    return text + NUL


class Packet:
    """One agent message: the root element and its header attributes."""

    def __init__(self, root=None):
        self.root = root if root is not None else ET.Element("packet")

    # -- building -----------------------------------------------------------

    @classmethod
    def new(cls, msg_id=None, type_flags=0, version=VERSION):
        packet = cls()
        packet.root.set("version", version)
        if msg_id:
            packet.root.set("id", msg_id)
        packet.root.set("type", str(type_flags))
        ET.SubElement(packet.root, "data")
        return packet

    # -- header -------------------------------------------------------------

    def get(self, name, default=None):
        return self.root.get(name, default)

    def set(self, name, value):
        if value is None:
            self.root.attrib.pop(name, None)
        else:
            self.root.set(name, str(value))

    @property
    def msg_id(self):
        return self.root.get("id", "")

    @msg_id.setter
    def msg_id(self, value):
        self.set("id", value if value else None)

    @property
    def type_flags(self):
        try:
            return int(self.root.get("type", "0"), 10)
        except ValueError:
            return 0

    @type_flags.setter
    def type_flags(self, value):
        self.root.set("type", str(int(value)))

    def int_attr(self, name, default=None):
        text = self.root.get(name)
        if text is None:
            return default
        try:
            return int(text.strip(), 10)
        except ValueError:
            return default

    # -- payload ------------------------------------------------------------

    @property
    def data(self):
        """The "data" element, or None."""
        return self.root.find("data")

    def ensure_data(self):
        data = self.data
        if data is None:
            data = ET.SubElement(self.root, "data")
        return data

    def child(self, name):
        return self.root.find(name)

    # -- text form ----------------------------------------------------------

    def to_text(self):
        return to_text(self.root)

    def to_wire(self):
        return frame(self.to_text())

    def __repr__(self):
        return f"Packet({self.to_text()[:200]!r})"


class _NotPlain(Exception):
    """The tree needs ElementTree's own writer (comments, processing
    instructions, names or values that are not text)."""


def _escape_text(text):
    if "&" in text:
        text = text.replace("&", "&amp;")
    if "<" in text:
        text = text.replace("<", "&lt;")
    if ">" in text:
        text = text.replace(">", "&gt;")
    return text


def _escape_attribute(text):
    text = _escape_text(text)
    if '"' in text:
        text = text.replace('"', "&quot;")
    if "\r" in text:
        text = text.replace("\r", "&#13;")
    if "\n" in text:
        text = text.replace("\n", "&#10;")
    if "\t" in text:
        text = text.replace("\t", "&#09;")
    return text


class _Writer:
    """One pass over a tree in document order, as ElementTree's writer
    makes two: names in "{uri}local" form get the prefixes ElementTree
    would give them (its registered ones, else ns0, ns1, ... in order of
    first use), declared on the root element."""

    def __init__(self):
        self.out = []
        self.prefixes = {}  # uri -> prefix

    def name(self, qname):
        if qname.__class__ is not str:
            raise _NotPlain
        if qname[:1] != "{":
            return qname
        uri, local = qname[1:].rsplit("}", 1)
        prefix = self.prefixes.get(uri)
        if prefix is None:
            prefix = ET._namespace_map.get(uri)
            if prefix is None:
                prefix = "ns%d" % len(self.prefixes)
            if prefix != "xml":
                self.prefixes[uri] = prefix
        return f"{prefix}:{local}" if prefix else local

    def element(self, element):
        out = self.out
        tag = self.name(element.tag)
        out.append("<" + tag)
        for name, value in element.items():
            if value.__class__ is not str:
                raise _NotPlain
            out.append(f' {self.name(name)}="{_escape_attribute(value)}"')
        text = element.text
        if text or len(element):
            out.append(">")
            if text:
                if text.__class__ is not str:
                    raise _NotPlain
                out.append(_escape_text(text))
            for child in element:
                self.element(child)
            out.append("</" + tag + ">")
        else:
            out.append(" />")
        tail = element.tail
        if tail:
            if tail.__class__ is not str:
                raise _NotPlain
            out.append(_escape_text(tail))

    def text(self, root):
        self.element(root)
        if self.prefixes:
            declarations = sorted(self.prefixes.items(), key=lambda item: item[1])
            self.out.insert(1, "".join(f' xmlns:{prefix}="{_escape_attribute(uri)}"'
                                       for uri, prefix in declarations))
        return "".join(self.out)


def to_text(element):
    """The element as XML text, exactly as ET.tostring(element,
    encoding="unicode") writes it, in one pass instead of ElementTree's
    two (every message pays for it); trees with comments, processing
    instructions or values that are not text go to ElementTree."""
    try:
        return _Writer().text(element)
    except (_NotPlain, ValueError):
        return ET.tostring(element, encoding="unicode")


def decode(raw):
    """A Packet from one message's bytes (without the NUL)."""
    try:
        root = ET.fromstring(raw)
    except ET.ParseError as e:
        raise DecodeError(f"not well-formed XML: {e}") from None
    if root.tag != "packet":
        raise DecodeError(f"root element is '{root.tag}', not 'packet'")
    return Packet(root)


def parse_xml(text):
    """An element from XML text; DecodeError when it is not well-formed."""
    try:
        return ET.fromstring(text)
    except ET.ParseError as e:
        raise DecodeError(f"not well-formed XML: {e}") from None


def element_text(element):
    """The element's text as the daemon reads it: its direct text, or ''."""
    if element is None or element.text is None:
        return ""
    return element.text


def xml_escape(text):
    """Text as XML character data (&, < and > escaped)."""
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def b64encode(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return base64.b64encode(data).decode("ascii")


def b64decode(text):
    """Bytes of Base64 text; ValueError on text that is not Base64."""
    try:
        return base64.b64decode("".join(text.split()), validate=True)
    except (ValueError, base64.binascii.Error) as e:
        raise ValueError(f"not Base64: {e}") from None


def first_child(element):
    """The first child element, or None."""
    for child in element:
        return child
    return None


def put_text(parent, name, text):
    """A new child element with the given text."""
    child = ET.SubElement(parent, name)
    child.text = "" if text is None else str(text)
    return child


def from_json(parent, name, value):
    """Writes a JSON value as elements: objects as children, lists as
    repeated elements of the same name, scalars as text (booleans as 1/0)."""
    if isinstance(value, list):
        for item in value:
            from_json(parent, name, item)
        return parent
    child = ET.SubElement(parent, name)
    if isinstance(value, dict):
        for key, item in value.items():
            from_json(child, key, item)
    elif isinstance(value, bool):
        child.text = "1" if value else "0"
    elif value is not None:
        child.text = str(value)
    return child
