"""Event records built from JSON, as the agent publishes them.

A test asks the control socket for an event with "records" in place of raw
XML; each record becomes one "event" element of the event message's data:

  generic events, by category ("env_status", "env_config", "alert",
  "resource_alert", "server_group_alert"; any other category is a generic
  event without data):

    {"category": "env_status", "id": "GUID", "source": "agent",
     "eid": "GUID", "parent": "GUID",
     "status": {"state": 6, "transition": 0},
     "previous_status": {"state": 1, "transition": 0}}
    {"category": "env_config", "eid": "GUID", "config": {...}}
    {"category": "resource_alert", "eid": "GUID", "message": "disk full",
     "resource": "disk", "value": 95}

  request progress (the operation log's and the watcher's records):

    {"progress": {"id": "17", "title": "...", "operation": "backup.run",
                  "progress": 50, "status": 1, "message": "half way"}}

The specific record goes under "event_data", marked with its record type
(xsi:type in the record namespace) as the daemon's parsers look it up; the
type names come from the element table. Layout: src/KXL/KXLEvents/
KXLEventIDs.h.
"""

import xml.etree.ElementTree as ET

from . import codec, records

# The name the agent's configuration notices are addressed to
# (KXL::KXLConfiguration::subscriptionName); the notice's data holds the
# configuration record (element 1438), or nothing when there is none.
CONFIGURATION_EVENT = "agent_configuration"
CONFIGURATION = 1438
# An ended subscription: an error addressed to the event name.
ERR_SUBSCRIPTION_ENDED = 410

XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"
RECORD_NS_ID = 292
EVENT = 1612
EVENT_TYPE = 160
# category -> type ID of its record (the "# events" block of the table)
DATA_TYPES = {"alert": 4010, "resource_alert": 4011, "server_group_alert": 4012,
              "env_config": 4013, "env_status": 4014}
PROGRESS_MEMBERS = ("id", "title", "operation", "progress", "status", "code", "session_id",
                    "start_time", "update_time", "priority", "flags")


class EventError(Exception):
    pass


def _mark(element, table, type_id):
    element.set("xmlns:ns1", table.name(RECORD_NS_ID, "ns"))
    element.set(XSI_TYPE, "ns1:" + table.name(type_id, "type"))


def _status(parent, name, status):
    holder = ET.SubElement(parent, name)
    codec.put_text(holder, "state", status.get("state", 1))
    codec.put_text(holder, "transition", status.get("transition", 0))


def _event_data(event, table, record):
    category = record["category"]
    data = ET.SubElement(event, "event_data")
    _mark(data, table, DATA_TYPES[category])
    if "eid" not in record:
        raise EventError(f"a {category} event needs an eid")
    codec.put_text(data, "eid", record["eid"])
    if category in ("env_status", "env_config") and record.get("parent"):
        codec.put_text(data, "parent", record["parent"])
    if category == "env_status":
        _status(data, "status", record.get("status", {"state": 6}))
        _status(data, "previous_status", record.get("previous_status", {"state": 1}))
    elif category == "env_config":
        records.from_json(data, "config", record.get("config", {}))
    else:
        codec.put_text(data, "message", record.get("message", ""))
        if category == "resource_alert":
            codec.put_text(data, "resource", record.get("resource", ""))
            codec.put_text(data, "value", record.get("value", 0))


def _progress(parent, table, progress):
    if not isinstance(progress, dict):
        raise EventError("'progress' must be an object")
    event = ET.SubElement(parent, table.name(EVENT))
    for member in PROGRESS_MEMBERS:
        if member in progress:
            codec.put_text(event, member, progress[member])
        if member == "title" and "message" in progress:
            info = ET.SubElement(event, "info")
            codec.put_text(info, "message", progress["message"])
    return event


def build(table, record):
    """The event element of one JSON record (EventError when it is not
    one)."""
    if not isinstance(record, dict):
        raise EventError("an event record must be an object")
    holder = ET.Element("holder")
    if "progress" in record:
        return _progress(holder, table, record["progress"])
    category = record.get("category")
    if not isinstance(category, str) or not category:
        raise EventError("an event record needs a category (or progress)")
    event = ET.SubElement(holder, table.name(EVENT))
    _mark(event, table, EVENT_TYPE)
    if record.get("id"):
        codec.put_text(event, "id", record["id"])
    codec.put_text(event, "source", record.get("source", "agent"))
    codec.put_text(event, "category", category)
    if category in DATA_TYPES:
        _event_data(event, table, record)
    return event


def configuration_notice(table, record):
    """The data content of a configuration notice: the record, or nothing
    for None."""
    if record is None:
        return []
    holder = ET.Element("holder")
    codec.from_json(holder, table.name(CONFIGURATION), record)
    return list(holder)
