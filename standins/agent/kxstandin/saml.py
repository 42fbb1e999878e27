"""SAML 2.0 responses: the agent's check of a signed response, and a test
identity provider that signs them.

The agent's side (verified_name_id) accepts a response only when one of
its assertions carries an enveloped XML signature (xmlsec, Debian's
python3-xmlsec) that verifies against the service provider's certificate
and whose reference names that very assertion by its unique ID. The user is
the NameID of that signed assertion; unsigned assertions beside it (the
signature-wrapping trick) are never read. Documents with a document type
declaration are refused, and the parser neither resolves entities nor
fetches anything.

The identity provider's side (IdentityProvider) makes a key and a
self-signed certificate and writes responses, signed or not; the tests use
it (also through saml_idp.py) to forge the responses the agent must refuse.

A NameID names its login as the panel expects it: the login in Base64,
"_", then anything (name_id_of). login_of reads it back the same way, and
takes a NameID of another form as the login itself.
"""

import base64
import binascii
import datetime
import uuid

from lxml import etree
import xmlsec

PROTOCOL = "urn:oasis:names:tc:SAML:2.0:protocol"
ASSERTION = "urn:oasis:names:tc:SAML:2.0:assertion"
DSIG = "http://www.w3.org/2000/09/xmldsig#"
NS = {"samlp": PROTOCOL, "saml": ASSERTION, "ds": DSIG}


class SAMLError(Exception):
    """The response is not accepted; the text says why."""


def _parse(text):
    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False,
                             huge_tree=False, remove_comments=False)
    try:
        root = etree.fromstring(text.encode("utf-8") if isinstance(text, str) else text, parser)
    except etree.XMLSyntaxError as e:
        raise SAMLError(f"malformed XML: {e}") from None
    if root.getroottree().docinfo.internalDTD is not None or \
            root.getroottree().docinfo.doctype:
        raise SAMLError("a document type declaration is not allowed")
    return root


def verified_name_id(text, certificate_pem):
    """The NameID text of the response's signed assertion, verified with
    the certificate (PEM); SAMLError when there is none."""
    if not certificate_pem:
        raise SAMLError("no certificate to verify the response with")
    root = _parse(text)
    if root.tag != f"{{{PROTOCOL}}}Response":
        raise SAMLError("not a SAML 2.0 response")
    try:
        key = xmlsec.Key.from_memory(certificate_pem.encode("ascii"),
                                     xmlsec.constants.KeyDataFormatCertPem)
    except (xmlsec.Error, UnicodeEncodeError):
        raise SAMLError("the service provider's certificate is unusable") from None
    ids = [e.get("ID") for e in root.iter() if isinstance(e.tag, str) and e.get("ID")]
    for assertion in root.findall("saml:Assertion", NS):
        signature = assertion.find("ds:Signature", NS)
        ident = assertion.get("ID")
        if signature is None or not ident or ids.count(ident) != 1:
            continue
        references = signature.findall("ds:SignedInfo/ds:Reference", NS)
        if len(references) != 1 or references[0].get("URI") != "#" + ident:
            continue
        xmlsec.tree.add_ids(assertion, ["ID"])
        context = xmlsec.SignatureContext()
        context.key = key
        try:
            context.verify(signature)
        except xmlsec.Error:
            raise SAMLError("the signature does not verify") from None
        name_id = assertion.find("saml:Subject/saml:NameID", NS)
        if name_id is None:
            raise SAMLError("the signed assertion names nobody")
        return "".join(name_id.itertext())
    raise SAMLError("no signed assertion")


def name_id_of(login, rest="panel"):
    return base64.b64encode(login.encode("utf-8")).decode("ascii") + "_" + rest


def login_of(name_id):
    """The login a NameID names: its Base64 part before the first "_"
    decoded, or the whole NameID when it has another form."""
    encoded, cut, _ = name_id.partition("_")
    if cut:
        try:
            return base64.b64decode(encoded, validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            pass
    return name_id


class IdentityProvider:
    """A test identity provider: its key, its certificate (PEM texts), and
    responses it writes."""

    def __init__(self, name="https://idp.test"):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        from cryptography.x509.oid import NameOID

        self.name = name
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qorhb test idp")])
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                       .public_key(key.public_key()).serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(days=1))
                       .not_valid_after(now + datetime.timedelta(days=30))
                       .sign(key, hashes.SHA256()))
        self.key_pem = key.private_bytes(serialization.Encoding.PEM,
                                         serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()).decode("ascii")
        self.certificate_pem = certificate.public_bytes(serialization.Encoding.PEM).decode("ascii")

    def _assertion(self, name_ids, namespace=ASSERTION):
        assertion = etree.Element(f"{{{namespace}}}Assertion", nsmap={"saml": namespace})
        assertion.set("ID", "a" + uuid.uuid4().hex)
        assertion.set("Version", "2.0")
        assertion.set("IssueInstant", "2026-01-01T00:00:00Z")
        etree.SubElement(assertion, f"{{{namespace}}}Issuer").text = self.name
        subject = etree.SubElement(assertion, f"{{{namespace}}}Subject")
        for name_id in name_ids:
            etree.SubElement(subject, f"{{{namespace}}}NameID").text = name_id
        return assertion

    def _sign(self, assertion):
        signature = xmlsec.template.create(assertion, xmlsec.constants.TransformExclC14N,
                                           xmlsec.constants.TransformRsaSha256)
        assertion.insert(1, signature)
        reference = xmlsec.template.add_reference(signature, xmlsec.constants.TransformSha256,
                                                  uri="#" + assertion.get("ID"))
        xmlsec.template.add_transform(reference, xmlsec.constants.TransformEnveloped)
        xmlsec.template.add_transform(reference, xmlsec.constants.TransformExclC14N)
        xmlsec.template.add_x509_data(xmlsec.template.ensure_key_info(signature))
        xmlsec.tree.add_ids(assertion, ["ID"])
        context = xmlsec.SignatureContext()
        key = xmlsec.Key.from_memory(self.key_pem.encode("ascii"),
                                     xmlsec.constants.KeyDataFormatPem)
        key.load_cert_from_memory(self.certificate_pem.encode("ascii"),
                                  xmlsec.constants.KeyDataFormatCertPem)
        context.key = key
        context.sign(signature)

    def response(self, name_ids, signed=True, tamper=None, wrap=None,
                 protocol=PROTOCOL, assertion_namespace=ASSERTION):
        """A response whose assertion names name_ids (a text or a list).
        signed: sign the assertion; tamper: replace the first NameID's text
        after signing; wrap: a NameID text for an unsigned assertion placed
        before the signed one; protocol and assertion_namespace: the
        namespace names to write."""
        if isinstance(name_ids, str):
            name_ids = [name_ids]
        response = etree.Element(f"{{{protocol}}}Response",
                                 nsmap={"samlp": protocol, "saml": assertion_namespace})
        response.set("ID", "r" + uuid.uuid4().hex)
        response.set("Version", "2.0")
        etree.SubElement(response, f"{{{assertion_namespace}}}Issuer").text = self.name
        assertion = self._assertion(name_ids, assertion_namespace)
        response.append(assertion)
        if signed:
            self._sign(assertion)
        if tamper is not None:
            assertion.find(f"{{{assertion_namespace}}}Subject/"
                           f"{{{assertion_namespace}}}NameID").text = tamper
        if wrap is not None:
            response.insert(1, self._assertion([wrap], assertion_namespace))
        return etree.tostring(response, encoding="unicode")
