"""Element IDs of the agent's vocabulary that the stand-in reads and writes.

Names are never written here: they come from the element table at start, so
the stand-in and the daemon cannot disagree. The few elements that the
daemon addresses by their text name only ("block", "token", "cookie") are
named in the modules that use them.
"""

DATA = 1307  # the data part of a message
SYSTEM = 1044  # the system command group
ERROR = 1396  # an error answer: holds CODE and TEXT
ERROR_CODE = 1405
ERROR_TEXT = 1224
OK = 1404  # the ok mark of a plain answer
NAME = 1026  # a name (an event name inside "subscribe")
VALUE = 1018  # a value
LOGIN = 1630  # the log-on command of the system group
PASSWORD = 1032  # the password of a log-on, Base64
CONFIG_QUERY = 1438  # the configuration query of the system group
SUBSCRIBE = 1428
PING = 1460
CHUNK_INDEX = 1651  # the index of a chunk inside "block"

# The paged query of "pager2".
PAGER_QUERY = 1740
PAGER_SOURCE = 1009
PAGER_FIELD = 1741
PAGER_FILTER = 1742
PAGER_AND = 2235
PAGER_OR = 2236
PAGER_LIKE = 2231
PAGER_EQUAL = 2225
ROW_SET = 1744
ROW = 1739

# The operation log.
OP_LOG = 1898
PUT_OPS = 2042

# Every ID the stand-in needs; the agent refuses to start when the table
# lacks one of them.
REQUIRED = (
    DATA, SYSTEM, ERROR, ERROR_CODE, ERROR_TEXT, OK, NAME, VALUE, LOGIN,
    PASSWORD, CONFIG_QUERY, SUBSCRIBE, CHUNK_INDEX, PAGER_QUERY, PAGER_SOURCE,
    PAGER_FIELD, PAGER_FILTER, PAGER_AND, PAGER_OR, PAGER_LIKE, PAGER_EQUAL,
    ROW_SET, ROW, PUT_OPS,
)
