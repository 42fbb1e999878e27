"""qorhbcon, the command-line tool, run as a user runs it: the built binary
in a fresh process, no daemon, a configuration of its own whose log
directory cannot be written (error records must reach standard error).

Covers the exit statuses, the output (a line end only in request mode),
-i (owner and mode kept, the input untouched by any failure, no temporary
file left behind) and byte-for-byte agreement with `xsltproc --xinclude` on
XSLTMark and a DocBook article.
"""

import errno
import gzip
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

TOOL = BUILD_DIR / "src" / "qorhbcon"
XSLTPROC = "/usr/bin/xsltproc"
# The XSLTMark data set: QORHB_XSLTMARK_DIR (CTest passes the build's),
# else beside the source tree, where CI has it.
XSLTMARK = Path(os.environ.get("QORHB_XSLTMARK_DIR")
                or SOURCE_DIR.parent / "shared" / "data" / "xsltmark")
DOCBOOK = Path("/usr/share/xml/docbook/stylesheet/docbook-xsl/html/docbook.xsl")
ARTICLE = SOURCE_DIR / "tests" / "data" / "docbook" / "article.xml"
USAGE_START = "qorhbcon [<options>]\n\t-f,--config <file>\tread config from <file>\n"

PAGE_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8"/>
  <xsl:template match="/">
    <page><xsl:for-each select="//item"><p><xsl:value-of select="."/></p></xsl:for-each></page>
  </xsl:template>
</xsl:stylesheet>
"""
FAILING_XSL = """<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:template match="/"><xsl:message terminate="yes">no</xsl:message></xsl:template>
</xsl:stylesheet>
"""
DATA_XML = "<data><item>one</item><item>two &amp; three</item></data>\n"
EXPECTED_PAGE = '<?xml version="1.0" encoding="UTF-8"?>\n<page><p>one</p><p>two &amp; three</p></page>\n'

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="qorhbcon is not built")


def write_config(directory, xsl_dir, log_dir="/nonexistent/qorhbcon-log"):
    path = Path(directory) / "qorhb.conf"
    path.write_text(f"""<?xml version="1.0"?>
<qorhb>
  <director><service-name>qorhbd</service-name>
    <listener><socket>{directory}/q.sock</socket></listener></director>
  <cache><level>0</level></cache>
  <paths><xsl>{xsl_dir}</xsl><etc>{xsl_dir}</etc></paths>
  <xsl><login>login.xsl</login><http400>status/400.xsl</http400>
       <http404>status/404.xsl</http404><http500>status/500.xsl</http500></xsl>
  <operators><webcp><request_timeout>30</request_timeout></webcp></operators>
  <access><auth><type>clusteruser</type></auth></access>
  <logging><level>3</level><path>{log_dir}</path></logging>
  <connection><local><socket>{directory}/no-agent.sock</socket><timeout>2</timeout></local></connection>
</qorhb>
""")
    return path


@pytest.fixture
def work(tmp_path):
    """A working directory with a configuration, a stylesheet and data."""
    (tmp_path / "page.xsl").write_text(PAGE_XSL)
    (tmp_path / "fail.xsl").write_text(FAILING_XSL)
    (tmp_path / "data.xml").write_text(DATA_XML)
    write_config(tmp_path, tmp_path)
    return tmp_path


def run(args, cwd, stdin=b"", preexec_fn=None, stdout=subprocess.PIPE, env=None):
    return subprocess.run([str(TOOL), *args], cwd=cwd, input=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=120, preexec_fn=preexec_fn, env=env)


def leftovers(directory, base="data.xml"):
    return sorted(p.name for p in Path(directory).iterdir() if p.name.startswith(base + "."))


def request_packet(uri):
    def param(name, value):
        return f"<param><name>{name}</name><value>{value}</value></param>"
    env = "".join([param("REQUEST_METHOD", "GET"), param("REQUEST_URI", uri),
                   param("SCRIPT_NAME", "/cp"), param("REMOTE_ADDR", "127.0.0.1"),
                   param("SERVER_ADDR", "127.0.0.1")])
    return (f'<packet version="4.5.0" id="r1" target="webcp"><data><webcp><http_request>'
            f"<env>{env}</env><config/></http_request></webcp></data></packet>")


# --- exit statuses ------------------------------------------------------------------------------

# (name, arguments, stdin, status, text expected on stderr)
EXIT_TABLE = [
    ("help", ["-h"], b"", 255, USAGE_START),
    ("p is help", ["-p"], b"", 255, USAGE_START),
    ("unknown option", ["--bogus"], b"", 255, USAGE_START),
    ("-x without xml", ["-f", "qorhb.conf", "-n", "-x", "page.xsl"], b"", 255, USAGE_START),
    ("-i without -x", ["-f", "qorhb.conf", "-n", "-i", "data.xml"], b"", 255, USAGE_START),
    ("missing configuration", ["-f", "missing.conf", "-n", "-x", "page.xsl", "data.xml"], b"",
     255, "Fail to read config file  missing.conf"),
    ("nothing to do", ["-f", "qorhb.conf", "-n"], b"", 0, ""),
    ("unreadable input", ["-f", "qorhb.conf", "-n", "-x", "page.xsl", "missing.xml"], b"", 255,
     "can't read file missing.xml"),
    ("unparsable request", ["-f", "qorhb.conf", "-n", "-r", "-"], b"<packet", 255,
     "failed to parse request from -"),
    ("unreadable request", ["-f", "qorhb.conf", "-n", "-r", "missing.req"], b"", 255,
     "can't read file missing.req"),
    ("no body", ["-f", "qorhb.conf", "-n", "-r", "-"],
     b"<packet><data><webcp><nothing/></webcp></data></packet>", 1, "Request processing failed."),
    ("missing stylesheet", ["-f", "qorhb.conf", "-n", "-x", "none.xsl", "data.xml"], b"", 148,
     "Failed to handle request.\n"),
    ("missing stylesheet named", ["-f", "qorhb.conf", "-n", "-x", "none.xsl", "data.xml"], b"",
     148, "stylesheet 'none.xsl' not found."),
    ("failed transformation", ["-f", "qorhb.conf", "-n", "-x", "fail.xsl", "data.xml"], b"", 244,
     "Failed to handle request.\n"),
    ("agent unreachable", ["-f", "qorhb.conf", "-x", "page.xsl", "data.xml"], b"", 255, ""),
    ("success", ["-f", "qorhb.conf", "-n", "-x", "page.xsl", "data.xml"], b"", 0, ""),
]


@pytest.mark.parametrize("name,args,stdin,status,text", EXIT_TABLE, ids=[r[0] for r in EXIT_TABLE])
def test_exit_statuses(work, name, args, stdin, status, text):
    result = run(args, work, stdin=stdin)
    err = result.stderr.decode()
    assert result.returncode == status, err
    assert text in err
    if status == 0:
        assert "Failed" not in err and " at " not in err, err


def test_unwritable_output_is_255_with_a_record(work):
    with open("/dev/full", "wb") as full:
        result = run(["-f", "qorhb.conf", "-n", "-x", "page.xsl", "data.xml"], work, stdout=full)
    assert result.returncode == 255
    assert "failed to write the result" in result.stderr.decode()


def test_records_carry_the_signature_and_reach_stderr_with_an_unwritable_log(work):
    result = run(["-f", "qorhb.conf", "-n", "-x", "page.xsl", "missing.xml"], work)
    err = result.stderr.decode()
    assert "int load_input(const char*, KXAXML*) at kxcpcon.cpp:" in err, err
    assert "No such file or directory" in err
    # a usage error prints the usage text alone
    usage = run(["-i"], work).stderr.decode()
    assert usage.startswith(USAGE_START) and usage.endswith("\t-h,--help\tthis help\n")


# --- output -------------------------------------------------------------------------------------

def test_transformation_prints_the_result_without_a_line_end(work):
    result = run(["-f", "qorhb.conf", "-n", "-x", "page.xsl", "data.xml"], work)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == EXPECTED_PAGE
    assert result.stderr == b""


EMPTY_XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
             '<xsl:output method="text"/><xsl:template match="/"/></xsl:stylesheet>')


def test_mended_an_empty_result_is_written_as_nothing(work):
    """As xsltproc writes it; it used to be the web operator's empty page,
    one NUL byte (and with -i the input became that byte)."""
    (work / "empty.xsl").write_text(EMPTY_XSL)
    result = run(["-f", "qorhb.conf", "-n", "-x", "empty.xsl", "data.xml"], work)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    assert xsltproc(work, work / "empty.xsl", work / "data.xml") == b""
    result = run(["-f", "qorhb.conf", "-n", "-i", "-x", "empty.xsl", "data.xml"], work)
    assert result.returncode == 0, result.stderr
    assert (work / "data.xml").read_bytes() == b""
    assert leftovers(work) == []


def test_request_mode_keeps_the_empty_page(work):
    """Request mode prints the operator's answer: its empty page stays one
    NUL byte (and the line end)."""
    # the page of a request without session: an HTML page with nothing in it
    (work / "login.xsl").write_text(EMPTY_XSL.replace('method="text"', 'method="html"'))
    result = run(["-f", "qorhb.conf", "-n", "-r", "-"], work,
                 stdin=request_packet("/cp/").encode())
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"\0\n"


# (what the input holds, the files beside it): each is read from the XML
# file's own directory, which neither the stylesheet's nor a configured one
SIDE_CASES = [
    ("external DTD with an entity",
     '<!DOCTYPE data SYSTEM "data.dtd"><data><item>&side;</item></data>',
     {"data.dtd": '<!ENTITY side "from the DTD">'}, "from the DTD"),
    ("external entity",
     '<!DOCTYPE data [<!ENTITY side SYSTEM "side.txt">]><data><item>&side;</item></data>',
     {"side.txt": "from the entity"}, "from the entity"),
    ("XInclude",
     '<data xmlns:xi="http://www.w3.org/2001/XInclude"><xi:include href="side.xml"/></data>',
     {"side.xml": "<item>from the include</item>"}, "from the include"),
    ("document() relative to the input",
     '<data><item>x</item><ref>side.xml</ref></data>',
     {"side.xml": "<side>from document()</side>"}, "from document()"),
]


@pytest.mark.parametrize("what,document,files,text", SIDE_CASES, ids=[c[0] for c in SIDE_CASES])
def test_mended_documents_beside_the_xml_input_are_read(work, what, document, files, text):
    (work / "side.xsl").write_text(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
        '<xsl:output method="text"/><xsl:template match="/">'
        '<xsl:value-of select="//item"/>|<xsl:value-of select="document(//ref, /)"/>'
        '</xsl:template></xsl:stylesheet>')
    inputs = Path(tempfile.mkdtemp(prefix="qorhbcon-input-", dir=work.parent))
    try:
        (inputs / "data.xml").write_text(document)
        for name, content in files.items():
            (inputs / name).write_text(content)
        result = run(["-f", "qorhb.conf", "-n", "-x", "side.xsl", str(inputs / "data.xml")],
                     work)
        assert result.returncode == 0, result.stderr
        assert text in result.stdout.decode(), result.stderr
        assert b"outside" not in result.stderr and b"refused" not in result.stderr.lower()
    finally:
        shutil.rmtree(inputs)


def test_the_xml_inputs_directory_opens_nothing_else(work):
    """Only the input's own directory is added: a DTD above it is refused."""
    (work / "side.xsl").write_text(EMPTY_XSL)
    outside = Path(tempfile.mkdtemp(prefix="qorhbcon-outside-", dir=work.parent))
    try:
        (outside / "secret.dtd").write_text('<!ENTITY side "secret">')
        inputs = outside / "inputs"
        inputs.mkdir()
        (inputs / "data.xml").write_text(
            f'<!DOCTYPE data SYSTEM "{outside}/secret.dtd"><data>&side;</data>')
        result = run(["-f", "qorhb.conf", "-n", "-x", "page.xsl", str(inputs / "data.xml")],
                     work)
        assert b"secret" not in result.stdout
    finally:
        shutil.rmtree(outside)


# External entities that name a file outside the allowed directories, by
# every road: {secret} is the absolute path of the file, {relative} the
# same from the naming file's directory. In the XML input and in the
# stylesheet they follow the rule of document(), xsl:include and xsl:import.
SECRET = "SECRET-FIRST-LINE"
ENTITY_CASES = {
    "relative": '<!DOCTYPE {root} [<!ENTITY e SYSTEM "{relative}">]>',
    "absolute": '<!DOCTYPE {root} [<!ENTITY e SYSTEM "{secret}">]>',
    "file URL": '<!DOCTYPE {root} [<!ENTITY e SYSTEM "file://{secret}">]>',
    "external DTD": '<!DOCTYPE {root} SYSTEM "{secret}">',
    "parameter entity": '<!DOCTYPE {root} [<!ENTITY % p SYSTEM "{secret}"> %p;]>',
}
ENTITY_XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
              '<xsl:output method="text"/><xsl:template match="/">'
              '<xsl:value-of select="."/>{use}</xsl:template></xsl:stylesheet>')


@pytest.fixture
def secret_file(work):
    outside = Path(tempfile.mkdtemp(prefix="qorhbcon-secret-", dir=work.parent))
    (outside / "secret.txt").write_text(SECRET + "\nsecond line\n")
    yield outside / "secret.txt"
    shutil.rmtree(outside)


@pytest.mark.parametrize("where", ["input", "stylesheet"])
@pytest.mark.parametrize("declaration", ENTITY_CASES.values(), ids=ENTITY_CASES.keys())
def test_entities_outside_the_allowed_directories_are_refused(work, secret_file, where,
                                                              declaration):
    def prolog(root):
        return declaration.format(root=root, secret=secret_file,
                                  relative=os.path.relpath(secret_file, work))
    use = "&e;" if "ENTITY e" in declaration else ""
    if where == "input":
        (work / "ent.xml").write_text(prolog("data") + f"<data>{use}</data>")
        (work / "ent.xsl").write_text(ENTITY_XSL.format(use=""))
    else:
        (work / "ent.xml").write_text("<data/>")
        (work / "ent.xsl").write_text(prolog("xsl:stylesheet") + ENTITY_XSL.format(use=use)[:-len(
            "</xsl:stylesheet>")] + "</xsl:stylesheet>")
    result = run(["-f", "qorhb.conf", "-n", "-x", "ent.xsl", "ent.xml"], work)
    assert SECRET.encode() not in result.stdout + result.stderr
    assert b"outside the allowed directories" in result.stderr, result.stderr


def test_a_missing_entity_file_in_an_allowed_directory_is_reported_missing(work):
    (work / "ent.xml").write_text('<!DOCTYPE data [<!ENTITY e SYSTEM "missing.txt">]>'
                                  "<data>&e;</data>")
    (work / "ent.xsl").write_text(ENTITY_XSL.format(use=""))
    result = run(["-f", "qorhb.conf", "-n", "-x", "ent.xsl", "ent.xml"], work)
    err = result.stderr.decode()
    assert f"'{work}/missing.txt': no such file" in err, err
    assert "outside the allowed directories" not in err


# The stylesheet and the XML named on the command line, by relative paths
# with and without "..", from another folder: both are read as named, and
# what each names beside itself (an include, an entity) comes from its own
# folder. (working folder under the tree, stylesheet, XML)
RELATIVE_CASES = [
    ("general", "bug.xsl", "../docs/bug.xml"),
    ("general", "./bug.xsl", "../docs/./bug.xml"),
    ("general/conf", "../bug.xsl", "../../docs/bug.xml"),
    ("docs", "../general/bug.xsl", "bug.xml"),
    ("docs/deeper", "../../general/../general/bug.xsl", "../bug.xml"),
    ("elsewhere", "../general/bug.xsl", "../docs/bug.xml"),
]
RELATIVE_XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                '<xsl:include href="inc.xsl"/><xsl:output method="text"/>'
                '<xsl:template match="/"><xsl:value-of select="."/>|<xsl:call-template name="inc"/>'
                '</xsl:template></xsl:stylesheet>')
RELATIVE_INC = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
                '<xsl:template name="inc">from the include</xsl:template></xsl:stylesheet>')


@pytest.fixture
def tree(tmp_path):
    """general/ (the stylesheet, its include, conf/), docs/ (the XML, its
    entity), other folders to run from; paths/xsl is none of them."""
    for folder in ("general/conf", "docs/deeper", "elsewhere", "xsl"):
        (tmp_path / folder).mkdir(parents=True)
    write_config(tmp_path / "general" / "conf", tmp_path / "xsl")
    (tmp_path / "general" / "bug.xsl").write_text(RELATIVE_XSL)
    (tmp_path / "general" / "inc.xsl").write_text(RELATIVE_INC)
    (tmp_path / "docs" / "side.txt").write_text("from the entity")
    (tmp_path / "docs" / "bug.xml").write_text(
        '<!DOCTYPE data [<!ENTITY e SYSTEM "side.txt">]><data>&e;</data>')
    return tmp_path


@pytest.mark.parametrize("cwd,xsl,xml", RELATIVE_CASES, ids=[" ".join(c) for c in RELATIVE_CASES])
def test_mended_files_named_by_relative_paths_are_read_as_named(tree, cwd, xsl, xml):
    config = os.path.relpath(tree / "general" / "conf" / "qorhb.conf", tree / cwd)
    result = run(["-f", config, "-n", "-x", xsl, xml], tree / cwd)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == "from the entity|from the include", result.stderr
    assert b"refused" not in result.stderr, result.stderr


# What an XML named by a relative path names itself keeps its rule: a
# missing file beside it is missing, one outside is refused.
@pytest.mark.parametrize("entity,text", [
    ("missing.txt", "'{tree}/docs/missing.txt': no such file"),
    ("../elsewhere/secret.txt", "outside the allowed directories"),
    ("{tree}/elsewhere/secret.txt", "outside the allowed directories"),
])
def test_names_inside_a_relatively_named_xml_keep_their_rule(tree, entity, text):
    (tree / "elsewhere" / "secret.txt").write_text(SECRET)
    (tree / "docs" / "bug.xml").write_text(
        f'<!DOCTYPE data [<!ENTITY e SYSTEM "{entity.format(tree=tree)}">]><data>&e;</data>')
    result = run(["-f", "conf/qorhb.conf", "-n", "-x", "bug.xsl", "../docs/bug.xml"],
                 tree / "general")
    err = result.stderr.decode()
    assert text.format(tree=tree) in err, err
    assert SECRET not in result.stdout.decode() + err


# The XML named on the command line keeps the name its user gave it, as
# xsltproc keeps it: the URI of an unparsed entity declared in it, and what
# it names beside itself (an entity, document() relative to it), come out
# as xsltproc gives them. (working folder under the tree, XML as named)
INPUT_NAME_CASES = [
    ("docs", "./uri.xml"),
    ("general", "../docs/uri.xml"),
    ("docs", "deeper/../uri.xml"),
    ("general", "{tree}/docs/uri.xml"),
]
URI_XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
           '<xsl:output method="text"/><xsl:template match="/">'
           '<xsl:value-of select="unparsed-entity-uri(\'img\')"/>|<xsl:value-of select="."/>|'
           '<xsl:value-of select="document(\'side.xml\', /)"/></xsl:template></xsl:stylesheet>')
URI_XML = ('<!DOCTYPE data [<!NOTATION jpeg SYSTEM "image/jpeg">'
           '<!ENTITY img SYSTEM "test.jpg" NDATA jpeg><!ENTITY e SYSTEM "side.txt">]>'
           '<data>&e;</data>')


@pytest.mark.skipif(not os.access(XSLTPROC, os.X_OK), reason=f"{XSLTPROC} is not installed")
@pytest.mark.parametrize("cwd,xml", INPUT_NAME_CASES, ids=[c[1] for c in INPUT_NAME_CASES])
def test_mended_the_input_keeps_the_name_its_user_gave(tree, cwd, xml):
    (tree / "general" / "uri.xsl").write_text(URI_XSL)
    (tree / "docs" / "uri.xml").write_text(URI_XML)
    (tree / "docs" / "side.xml").write_text("<side>beside</side>")
    xml = xml.format(tree=tree)
    xsl = os.path.relpath(tree / "general" / "uri.xsl", tree / cwd)
    config = os.path.relpath(tree / "general" / "conf" / "qorhb.conf", tree / cwd)
    result = run(["-f", config, "-n", "-x", xsl, xml], tree / cwd)
    assert result.returncode == 0, result.stderr
    theirs = xsltproc(tree / cwd, xsl, xml)
    assert theirs.startswith(b"/") == os.path.isabs(xml), theirs
    assert result.stdout == theirs, result.stderr
    assert theirs.endswith(b"|from the entity|beside")


# Names as xsltproc reads them: libxml2 opens a name as it stands when
# there is such a file, else URI-decoded, and builds the names relative to
# the input from the input's name read as a URI ("#" begins a fragment,
# "%41" is "A"). Each input, named from the stylesheet's folder, gives what
# xsltproc gives, stdout and status; the names relative to it are escaped
# hrefs in the input ("a b.xml" as "a%20b.xml", "café.xml" as
# "caf%C3%A9.xml", a file named "l%20t.xml" as it stands), an external
# entity and a plain href. (the input as named, {tree} the tree's path)
NAME_CASES = [
    "../docs/in.xml",
    "../p%41q/in.xml",
    "file://{tree}/docs/in.xml",
    "FILE://{tree}/docs/in.xml",
    "../h#sh/in.xml",
    "file://{tree}/h%23sh/in.xml",
    "../sp ace/in.xml",
]
NAMES_XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
             '<xsl:output method="text"/><xsl:template match="/">'
             '<xsl:value-of select="//item"/>|<xsl:for-each select="//ref">'
             '<xsl:value-of select="document(., /)"/>;</xsl:for-each>'
             '</xsl:template></xsl:stylesheet>')
NAMES_XML = ('<!DOCTYPE data [<!ENTITY e SYSTEM "side.txt">]><data><item>&e;</item>'
             '<ref>a%20b.xml</ref><ref>caf%C3%A9.xml</ref><ref>l%20t.xml</ref>'
             '<ref>side.xml</ref></data>')


@pytest.mark.skipif(not os.access(XSLTPROC, os.X_OK), reason=f"{XSLTPROC} is not installed")
@pytest.mark.parametrize("xml", NAME_CASES)
def test_names_are_read_as_xsltproc_reads_them(tmp_path, xml):
    for folder in ("conf", "xsl", "style", "docs", "p%41q", "h#sh", "sp ace"):
        (tmp_path / folder).mkdir()
        if folder in ("conf", "xsl", "style"):
            continue
        (tmp_path / folder / "in.xml").write_text(NAMES_XML)
        (tmp_path / folder / "side.txt").write_text("from the entity")
        for name, text in (("a b.xml", "space"), ("café.xml", "accent"), ("l%20t.xml", "as named"),
                           ("side.xml", "plain")):
            (tmp_path / folder / name).write_text(f"<s>{text}</s>")
    write_config(tmp_path / "conf", tmp_path / "xsl")
    (tmp_path / "style" / "names.xsl").write_text(NAMES_XSL)
    xml = xml.format(tree=tmp_path)
    ours = run(["-f", "../conf/qorhb.conf", "-n", "-x", "names.xsl", xml], tmp_path / "style")
    theirs = subprocess.run([XSLTPROC, "--xinclude", "names.xsl", xml], cwd=tmp_path / "style",
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    assert (ours.returncode, ours.stdout) == (theirs.returncode, theirs.stdout), ours.stderr


# Names that go up from the input's folder. The stylesheet top/s.xsl reads
# document(@href) of the input top/other/in0.xml; a relative href is taken
# from the input's name, so libxml2 builds a name that goes up with ".."
# from the working folder, and an absolute one may go up with an escaped
# "%2e%2e". One that stays below the stylesheet's folder, escaped or not,
# gives what xsltproc gives, stdout and status (also nothing, where
# xsltproc finds no file); one that leaves the allowed folders (above top,
# through a link out of it, by an absolute name) is refused, where
# xsltproc reads the secret or, decoding once, finds nothing. (working
# folder under top, the input as named there, href, what xsltproc prints,
# ours: READ as xsltproc or REFUSED; {tree} is the tree's path)
READ, REFUSED = "as xsltproc", "refused"
UP_SECRET = f"[{SECRET}]"
UP_CASES = [
    ("other", "in0.xml", "../sp%20ace/side.xml", "[sp ace]", READ),
    ("other", "in0.xml", "../n%C3%A9e/side.xml", "[née]", READ),
    ("other", "in0.xml", "../plain/side.xml", "[plain]", READ),
    ("other", "in0.xml", "%2e%2e/sp%20ace/side.xml", "[sp ace]", READ),
    ("other", "in0.xml", "..%2Fsp%20ace%2Fside.xml", "[sp ace]", READ),
    ("other", "./in0.xml", "nodir/%2e%2e/%2e%2e/n%C3%A9e/side.xml", "[née]", READ),
    ("other", "in0.xml", "%252e%252e/plain/side.xml", "[]", READ),  # no folder "%2e%2e"
    ("other", "in0.xml", "../sp ace/side.xml", "[]", READ),  # a blank: libxml2 makes no URI
    (".", "other/in0.xml", "%2e%2e/plain/side.xml", "[plain]", READ),
    ("deep", "../other/in0.xml", "../sp%20ace/side.xml", "[sp ace]", READ),
    ("deep/er", "../../other/in0.xml", "..%2Fn%C3%A9e%2Fside.xml", "[née]", READ),
    ("other", "{tree}/top/other/in0.xml", "%2e%2e/sp%20ace/side.xml", "[sp ace]", READ),
    ("other", "in0.xml", "{tree}/top/other/%2e%2e/plain/side.xml", "[plain]", READ),
    ("other", "in0.xml", "file://{tree}/top/other/..%2Fsp%20ace/side.xml", "[sp ace]", READ),
    ("other", "in0.xml", "../../secret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "..%2F..%2Fsecret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "%2e%2e/%2e%2e/secret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "../%2e%2e/secret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "%252e%252e/%252e%252e/secret.xml", "[]", REFUSED),
    ("other", "in0.xml", "{tree}/secret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "file://{tree}/secret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "{tree}/top/%2e%2e/secret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "../link/secret.xml", UP_SECRET, REFUSED),
    ("other", "in0.xml", "..%2Flink%2Fsecret.xml", UP_SECRET, REFUSED),
    ("deep", "../other/in0.xml", "../../secret.xml", UP_SECRET, REFUSED),
]
UP_XSL = ('<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
          '<xsl:output method="text"/><xsl:template match="/">'
          '[<xsl:value-of select="document(/r/@href)"/>]</xsl:template></xsl:stylesheet>')


@pytest.mark.skipif(not os.access(XSLTPROC, os.X_OK), reason=f"{XSLTPROC} is not installed")
@pytest.mark.parametrize("cwd,xml,href,theirs,ours", UP_CASES,
                         ids=[f"{c[0]}: {c[1]} {c[2]}" for c in UP_CASES])
def test_names_going_up_from_the_input_are_judged_by_the_file_they_reach(tmp_path, cwd, xml,
                                                                         href, theirs, ours):
    top = tmp_path / "top"
    for folder in ("other/conf", "deep/er", "sp ace", "née", "plain"):
        (top / folder).mkdir(parents=True)
        if folder in ("sp ace", "née", "plain"):
            (top / folder / "side.xml").write_text(f"<s>{folder}</s>")
    (tmp_path / "xsl").mkdir()
    (tmp_path / "outside").mkdir()
    for secret in (tmp_path / "secret.xml", tmp_path / "outside" / "secret.xml"):
        secret.write_text(f"<s>{SECRET}</s>")
    (top / "link").symlink_to(tmp_path / "outside")
    write_config(top / "other" / "conf", tmp_path / "xsl")
    (top / "s.xsl").write_text(UP_XSL)
    href = href.format(tree=tmp_path)
    (top / "other" / "in0.xml").write_text(f'<r href="{href}"/>')
    here = top / cwd
    xml = xml.format(tree=tmp_path)
    xsl = os.path.relpath(top / "s.xsl", here)
    config = os.path.relpath(top / "other" / "conf" / "qorhb.conf", here)
    result = run(["-f", config, "-n", "-x", xsl, xml], here)
    reference = subprocess.run([XSLTPROC, "--xinclude", xsl, xml], cwd=here,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    assert (reference.returncode, reference.stdout.decode()) == (0, theirs)
    if ours == READ:
        assert (result.returncode, result.stdout) == (reference.returncode, reference.stdout), \
            result.stderr
    else:
        assert SECRET.encode() not in result.stdout
        assert result.returncode == 244, result.stderr
        assert b"outside the allowed directories" in result.stderr, result.stderr


# A compressed document named by a stylesheet is read decompressed, as
# xsltproc reads it, although the tool opens and checks the file itself.
@pytest.mark.skipif(not os.access(XSLTPROC, os.X_OK), reason=f"{XSLTPROC} is not installed")
def test_a_compressed_document_is_read_as_xsltproc_reads_it(tree):
    (tree / "general" / "zip.xsl").write_text(
        '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
        '<xsl:output method="text"/><xsl:template match="/">'
        "<xsl:value-of select=\"document('side.xml.gz', /)\"/>"
        "</xsl:template></xsl:stylesheet>")
    (tree / "docs" / "side.xml.gz").write_bytes(gzip.compress(b"<side>unzipped</side>"))
    (tree / "docs" / "in.xml").write_text("<in/>")
    result = run(["-f", "conf/qorhb.conf", "-n", "-x", "zip.xsl", "../docs/in.xml"],
                 tree / "general")
    assert result.returncode == 0, result.stderr
    assert result.stdout == xsltproc(tree / "general", "zip.xsl", "../docs/in.xml") == b"unzipped"


# A folder the fence allows, swapped for a link to elsewhere in the middle
# of a run: the run's first document() reads a pipe in that folder, which
# the test holds open until it has swapped the folder; the next document()
# in the folder must not read the secret outside. The roots are resolved
# when the run starts and what is opened is opened beneath them, also
# without /proc. (folder, how it is swapped, /proc hidden)
def replace_by_link(folder, outside):
    folder.rename(folder.with_name(folder.name + ".old"))
    folder.symlink_to(outside)


def move_out_leave_link(folder, outside):
    shutil.rmtree(outside)
    folder.rename(outside)
    folder.symlink_to(outside)
    (outside / "secret.xml").write_text(f"<s>{SECRET}</s>")


SWAP_CASES = [
    ("a folder in the configured root", replace_by_link, False),
    ("a folder in the configured root", move_out_leave_link, False),
    ("a folder in the configured root", move_out_leave_link, True),
    ("the stylesheet's folder", replace_by_link, False),
    ("the stylesheet's folder", replace_by_link, True),
    ("the input's folder", replace_by_link, False),
    ("a folder above the input's, named up from it", replace_by_link, False),
    ("a folder above the input's, named up from it", move_out_leave_link, False),
]
# where the stylesheet and the input lie, the folder swapped, how the
# stylesheet names the documents in it (the configured root is work), and
# whether the input is named relatively, from its own folder
SWAP_LAYOUTS = {
    "a folder in the configured root": ("work", "work", "work/sub", "sub/{name}", "", False),
    "the stylesheet's folder": ("style", "work", "style", "{name}", "", False),
    "the input's folder": ("work", "inputs", "inputs", "{name}", ", /", False),
    "a folder above the input's, named up from it":
        ("style", "style/inputs", "style/beside", "%2e%2e/beside/{name}", ", /", True),
}


def open_once_read(fifo, proc, deadline=120):
    """The write end of fifo once proc has opened it for reading; None when
    proc ended first or the deadline passed."""
    end = time.monotonic() + deadline
    while time.monotonic() < end and proc.poll() is None:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:  # ENXIO: no reader yet
                raise
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return os.fdopen(fd, "w")
    return None


def without_proc(command):
    """The command in a mount namespace of its own with /proc hidden."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs none /proc && exec "$0" "$@"', *command]


@pytest.mark.parametrize("where,swap,hide_proc", SWAP_CASES,
                         ids=[f"{w}, {s.__name__}{', no /proc' if h else ''}"
                              for w, s, h in SWAP_CASES])
def test_a_folder_swapped_during_a_run_is_refused(work, where, swap, hide_proc):
    if hide_proc and (os.geteuid() != 0 or not shutil.which("unshare")):
        pytest.skip("hiding /proc needs root and unshare")
    style_dir, input_dir, swapped, name, base, relative = SWAP_LAYOUTS[where]
    tree = Path(tempfile.mkdtemp(prefix="qorhbcon-swap-", dir=work.parent))
    proc = None
    try:
        folders = {"work": work, **{key: tree / key for key in
                                    ("style", "inputs", "style/inputs", "style/beside")}}
        outside = tree / "outside"
        for folder in (outside, folders[style_dir], folders[input_dir]):
            folder.mkdir(parents=True, exist_ok=True)
        (outside / "secret.xml").write_text(f"<s>{SECRET}</s>")
        folder = work / "sub" if swapped == "work/sub" else folders[swapped]
        folder.mkdir(exist_ok=True)
        os.mkfifo(folder / "ok.xml")
        stylesheet = folders[style_dir] / "swap.xsl"
        stylesheet.write_text(
            '<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">'
            '<xsl:output method="text"/><xsl:template match="/">'
            f"<xsl:value-of select=\"document('{name.format(name='ok.xml')}'{base})\"/>|"
            f"<xsl:value-of select=\"document('{name.format(name='secret.xml')}'{base})\"/>"
            "</xsl:template></xsl:stylesheet>")
        document = folders[input_dir] / "data.xml"
        document.write_text(DATA_XML)
        cwd, named = (document.parent, document.name) if relative else (work, str(document))
        command = [str(TOOL), "-f", str(work / "qorhb.conf"), "-n", "-x", str(stylesheet),
                   named]
        proc = subprocess.Popen(without_proc(command) if hide_proc else command, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        pipe = open_once_read(folder / "ok.xml", proc)
        if pipe is None:
            out, err = proc.communicate(timeout=60)
            pytest.fail(f"the tool did not open {folder / 'ok.xml'} (status "
                        f"{proc.returncode}): {err.decode()}")
        with pipe:
            pipe.write("<ok>first</ok>")
            pipe.flush()
            swap(folder, outside)
        out, err = proc.communicate(timeout=60)
        # refused by the name check the transformation stops; by the open,
        # document() gives nothing: the secret is read in neither case
        assert SECRET.encode() not in out + err
        assert b"outside the allowed directories" in err, err
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        shutil.rmtree(tree, ignore_errors=True)


@pytest.mark.parametrize("path,reason", [
    ("/dev/null", "no document the parser accepts"),
    ("empty.xml", "no document the parser accepts"),
    ("missing.xml", "No such file or directory"),
    (".", "Is a directory"),
])
def test_mended_an_unreadable_input_names_the_real_reason(work, path, reason):
    """A parse failure leaves errno 0: it used to print "...: Success."."""
    (work / "empty.xml").write_text("")
    result = run(["-f", "qorhb.conf", "-n", "-x", "page.xsl", path], work)
    err = result.stderr.decode()
    assert result.returncode == 255
    assert f"can't read file {path}: {reason}." in err, err
    assert "Success" not in err
    request = run(["-f", "qorhb.conf", "-n", "-r", path], work)
    assert "Success" not in request.stderr.decode(), request.stderr.decode()


@pytest.mark.parametrize("args", [
    ["--xsltproc", "page.xsl", "data.xml"],
    ["data.xml", "-x", "page.xsl"],                      # options after the input
    ["-x", "page.xsl", "data.xml", "ignored.xml"],       # further arguments ignored
    ["--debug", "-x", "page.xsl", "data.xml"],
    ["-d", "5", "-c", "2", "--cache=1", "-x", "page.xsl", "data.xml"],
])
def test_option_forms(work, args):
    result = run(["-f", "qorhb.conf", "-n", *args], work)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == EXPECTED_PAGE


def test_standard_input_and_inplace_ignored(work):
    before = (work / "data.xml").read_bytes()
    result = run(["-f", "qorhb.conf", "-n", "-i", "-x", "page.xsl", "-"], work,
                 stdin=b"<data><item>in</item></data>")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().endswith("<page><p>in</p></page>\n")
    assert (work / "data.xml").read_bytes() == before


def test_request_mode_prints_the_body_and_one_line_end(work):
    (work / "status").mkdir()
    (work / "status" / "400.xsl").write_text(PAGE_XSL)
    # a login screen that prints a fixed page
    (work / "login.xsl").write_text("""<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html"/>
  <xsl:template match="/"><html><body>log in</body></html></xsl:template>
</xsl:stylesheet>
""")
    (work / "req.xml").write_text(request_packet("/cp/"))
    result = run(["-f", "qorhb.conf", "-n", "-r", "req.xml"], work)
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert "log in" in out
    assert out.endswith("</html>\n\n")  # the body's own line end, then the tool's
    # the same request from standard input
    piped = run(["-f", "qorhb.conf", "-n", "-r", "-"], work, stdin=request_packet("/cp/").encode())
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == result.stdout


@pytest.fixture
def public_dir():
    """A directory every user can reach (pytest's own are root's alone)."""
    path = Path(tempfile.mkdtemp(prefix="qorhbcon-", dir="/tmp"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_runs_as_a_plain_user_without_a_daemon(public_dir):
    """`qorhbcon -f conf -n -x page.xsl data.xml > out.html` as nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to a plain user")
    tmp_path = public_dir
    work = tmp_path / "user"
    work.mkdir()
    (work / "page.xsl").write_text(PAGE_XSL)
    (work / "data.xml").write_text(DATA_XML)
    # stylesheets configured elsewhere; a log directory nobody cannot write
    write_config(work, "/nonexistent/qorhb-xsl", log_dir="/var/log")
    for p in [tmp_path, work, *work.iterdir()]:
        os.chmod(p, 0o755 if p.is_dir() else 0o644)
    os.chown(work, 65534, 65534)

    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)

    with open(work / "out.html", "wb") as out:
        os.chown(work / "out.html", 65534, 65534)
        result = run(["-f", "qorhb.conf", "-n", "-x", "page.xsl", "data.xml"], work,
                     preexec_fn=as_nobody, stdout=out, env={"PATH": "/usr/bin:/bin"})
    assert result.returncode == 0, result.stderr
    assert (work / "out.html").read_text() == EXPECTED_PAGE
    missing = run(["-f", "qorhb.conf", "-n", "-x", "page.xsl", "gone.xml"], work,
                  preexec_fn=as_nobody)
    assert missing.returncode == 255
    assert "can't read file gone.xml" in missing.stderr.decode()


# --- -i -----------------------------------------------------------------------------------------

def test_inplace_replaces_the_input_keeping_mode_and_owner(work):
    data = work / "data.xml"
    # set-ID bits on an executable file: a change of owner would clear them
    owner = (os.getuid(), os.getgid()) if os.geteuid() != 0 else (65534, 65534)
    if os.geteuid() == 0:
        os.chown(data, *owner)
    os.chmod(data, 0o6751)
    result = run(["-f", "qorhb.conf", "-n", "-i", "-x", "page.xsl", "data.xml"], work)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    assert data.read_text() == EXPECTED_PAGE
    st = data.stat()
    assert stat.S_IMODE(st.st_mode) == 0o6751
    assert (st.st_uid, st.st_gid) == owner
    assert leftovers(work) == []


def test_inplace_with_a_missing_stylesheet_leaves_the_input(work):
    before = (work / "data.xml").read_bytes()
    result = run(["-f", "qorhb.conf", "-n", "-i", "-x", "none.xsl", "data.xml"], work)
    assert result.returncode == 148
    assert (work / "data.xml").read_bytes() == before
    assert leftovers(work) == []


def test_inplace_on_a_full_file_system_leaves_the_input(work):
    """The result does not fit (RLIMIT_FSIZE): 255, input and mode untouched."""
    (work / "data.xml").write_text("<data>" + "<item>abcdefgh</item>" * 2000 + "</data>")
    os.chmod(work / "data.xml", 0o640)
    before = (work / "data.xml").read_bytes()

    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    result = run(["-f", "qorhb.conf", "-n", "-i", "-x", "page.xsl", "data.xml"], work,
                 preexec_fn=small_files)
    assert result.returncode == 255
    assert "failed to write the result" in result.stderr.decode()
    assert (work / "data.xml").read_bytes() == before
    assert stat.S_IMODE((work / "data.xml").stat().st_mode) == 0o640
    assert leftovers(work) == []


def test_inplace_across_file_systems_fails_safely(work):
    shm = Path("/dev/shm")
    if not shm.is_dir() or shm.stat().st_dev == work.stat().st_dev:
        pytest.skip("no second file system")
    other = shm / f"qorhbcon-{os.getpid()}-data.xml"
    other.write_text(DATA_XML)
    try:
        result = run(["-f", "qorhb.conf", "-n", "-i", "-x", "page.xsl", str(other)], work)
        assert result.returncode == 255
        assert "failed to rename '" in result.stderr.decode()
        assert other.read_text() == DATA_XML
        assert leftovers(work, other.name) == []
    finally:
        other.unlink()


# --- agreement with xsltproc --------------------------------------------------------------------

def xsltproc(cwd, stylesheet, document):
    return subprocess.run([XSLTPROC, "--xinclude", str(stylesheet), str(document)], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300).stdout


def xsltmark_cases():
    if not (XSLTMARK / "manifest.tsv").exists():
        return []
    lines = (XSLTMARK / "manifest.tsv").read_text().splitlines()[1:]
    return [line.split("\t")[:3] for line in lines if line.strip()]


@pytest.mark.skipif(not os.access(XSLTPROC, os.X_OK), reason=f"{XSLTPROC} is not installed")
def test_xsltmark_matches_xsltproc(tmp_path):
    cases = xsltmark_cases()
    if not cases:
        pytest.skip(f"no XSLTMark data set at {XSLTMARK} (set QORHB_XSLTMARK_DIR)")
    assert len(cases) == 40
    config = write_config(tmp_path, XSLTMARK)
    differing = []
    for name, stylesheet, document in cases:
        ours = run(["-f", str(config), "-n", "-x", stylesheet, document], XSLTMARK)
        assert ours.returncode == 0, (name, ours.stderr.decode())
        if ours.stdout != xsltproc(XSLTMARK, stylesheet, document):
            differing.append(name)
    assert differing == []


@pytest.mark.skipif(not (os.access(XSLTPROC, os.X_OK) and DOCBOOK.exists()),
                    reason="xsltproc or docbook-xsl missing")
def test_docbook_article_matches_xsltproc(tmp_path):
    config = write_config(tmp_path, DOCBOOK.parent.parent)
    ours = run(["-f", str(config), "-n", "-x", str(DOCBOOK), str(ARTICLE)], ARTICLE.parent)
    assert ours.returncode == 0, ours.stderr.decode()
    theirs = xsltproc(ARTICLE.parent, DOCBOOK, ARTICLE)
    assert len(theirs) > 20000
    assert ours.stdout == theirs


# --- with the agent -----------------------------------------------------------------------------

def test_links_to_the_agent_without_n(work, agent):
    """Without -n the tool links to the agent first; nothing to do is 0."""
    socket_path = agent.address("unix").split(":", 1)[1]
    text = (work / "qorhb.conf").read_text()
    (work / "qorhb.conf").write_text(text.replace(f"{work}/no-agent.sock", socket_path))
    idle = run(["-f", "qorhb.conf"], work)
    assert idle.returncode == 0, idle.stderr
    assert idle.stdout == b""
    page = run(["-f", "qorhb.conf", "-x", "page.xsl", "data.xml"], work)
    assert page.returncode == 0, page.stderr
    assert page.stdout.decode() == EXPECTED_PAGE
