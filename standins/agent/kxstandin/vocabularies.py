"""Vocabularies as the server group and the system group answer them.

A vocabulary of the scenario's "vocabularies" list:

    {"name": "KXABasicFunctionality", "version": "1.0", "category": "basic",
     "eid": "GUID", "parameters": {"tuvikadmin": "admin"}}

("eid", optional, limits it to one environment's system group; without it
every environment has it). In a reply the vocabularies go under one
"vocabularies" element:

    <vocabularies>
      <vocabulary><name>..</name><version>..</version><category>..</category>
        <parameters><param><name>tuvikadmin</name><data>admin</data></param>
        </parameters></vocabulary> ...
    </vocabularies>

A parameter's value is the text (or XML content) of its "data" element,
where the daemon reads it (element 1307).
"""

import xml.etree.ElementTree as ET

from . import codec, ids


def select(scenario, names=(), versions=None, categories=(), eid=None):
    """The vocabularies that pass the filters (an empty filter passes all):
    names, {name: version} (a version given must match), categories, and
    the environment (vocabularies bound to another one are left out)."""
    out = []
    for vocabulary in scenario["vocabularies"]:
        name = vocabulary["name"]
        if names and name not in names:
            continue
        if versions and versions.get(name) and versions[name] != vocabulary.get("version", ""):
            continue
        if categories and vocabulary.get("category", "") not in categories:
            continue
        bound = vocabulary.get("eid", "").lower()
        if eid is not None and bound and bound != eid.lower():
            continue
        out.append(vocabulary)
    return out


def write(parent, names, vocabularies, parameters=()):
    """The "vocabularies" element of a reply; parameters, when given, keeps
    only the parameters of those names."""
    holder = ET.SubElement(parent, names(ids.VOCABULARIES))
    for vocabulary in vocabularies:
        element = ET.SubElement(holder, names(ids.VOCABULARY))
        codec.put_text(element, names(ids.NAME), vocabulary["name"])
        codec.put_text(element, names(ids.VERSION), vocabulary.get("version", ""))
        if vocabulary.get("category"):
            codec.put_text(element, names(ids.CATEGORY), vocabulary["category"])
        params = ET.SubElement(element, names(ids.PARAMETERS))
        for key, value in vocabulary.get("parameters", {}).items():
            if parameters and key not in parameters:
                continue
            param = ET.SubElement(params, names(ids.PARAM))
            codec.put_text(param, names(ids.NAME), key)
            data = ET.SubElement(param, names(ids.DATA))
            _put_content(data, value)
    return holder


def _put_content(element, value):
    if not isinstance(value, str):
        element.text = str(value)
        return
    try:
        parsed = ET.fromstring(f"<x>{value}</x>")
    except ET.ParseError:
        element.text = value
        return
    element.text = parsed.text
    element.extend(list(parsed))
