#!/usr/bin/python3
"""A test identity provider on the command line: writes SAML 2.0 responses
for tests that are not Python (kxstandin/saml.py does the work).

    saml_idp.py keygen DIR
        writes DIR/idp.key and DIR/idp.crt (PEM), a new key and its
        self-signed certificate
    saml_idp.py response DIR NAMEID [NAMEID ...] [--unsigned]
                [--tamper TEXT] [--wrap NAMEID] [--protocol URI]
                [--assertion-namespace URI]
        prints a response naming the NameIDs, signed with DIR's key unless
        --unsigned (see IdentityProvider.response for the rest)

A NameID written as "login:NAME" becomes the panel's form of NAME (its
Base64, "_", "panel").
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kxstandin import saml  # noqa: E402


def provider(directory):
    idp = saml.IdentityProvider.__new__(saml.IdentityProvider)
    idp.name = "https://idp.test"
    with open(os.path.join(directory, "idp.key"), encoding="ascii") as f:
        idp.key_pem = f.read()
    with open(os.path.join(directory, "idp.crt"), encoding="ascii") as f:
        idp.certificate_pem = f.read()
    return idp


def name_id(text):
    return saml.name_id_of(text[6:]) if text.startswith("login:") else text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    keygen = commands.add_parser("keygen")
    keygen.add_argument("directory")
    response = commands.add_parser("response")
    response.add_argument("directory")
    response.add_argument("name_ids", nargs="+")
    response.add_argument("--unsigned", action="store_true")
    response.add_argument("--tamper")
    response.add_argument("--wrap")
    response.add_argument("--protocol", default=saml.PROTOCOL)
    response.add_argument("--assertion-namespace", default=saml.ASSERTION)
    args = parser.parse_args()

    if args.command == "keygen":
        idp = saml.IdentityProvider()
        with open(os.path.join(args.directory, "idp.key"), "w", encoding="ascii") as f:
            f.write(idp.key_pem)
        with open(os.path.join(args.directory, "idp.crt"), "w", encoding="ascii") as f:
            f.write(idp.certificate_pem)
        return 0
    idp = provider(args.directory)
    sys.stdout.write(idp.response(
        [name_id(n) for n in args.name_ids], signed=not args.unsigned,
        tamper=name_id(args.tamper) if args.tamper is not None else None,
        wrap=name_id(args.wrap) if args.wrap is not None else None,
        protocol=args.protocol, assertion_namespace=args.assertion_namespace))
    return 0


if __name__ == "__main__":
    sys.exit(main())
