"""What the ZooKeeper servers say about themselves and their clients, asked
with four-letter commands from a thread inside the fleet's network."""

import re

import services

_CONNECTION = re.compile(r"^\s*/([0-9a-fA-F.:]+):\d+\[\d+\]\((.*)\)\s*$")
_SESSION = re.compile(r"\bsid=(0x[0-9a-fA-F]+)")


def parse_mode(srvr):
    """"leader", "follower", "standalone" from the answer to srvr, or None."""
    m = re.search(r"^Mode: (\S+)", srvr, re.MULTILINE)
    return m.group(1) if m else None


def parse_connections(cons):
    """client address -> set of session ids, from the answer to cons. A
    connection that has no session yet counts under the id "none"."""
    clients = {}
    for line in cons.splitlines():
        m = _CONNECTION.match(line)
        if not m:
            continue
        sid = _SESSION.search(m.group(2))
        clients.setdefault(m.group(1), set()).add(sid.group(1) if sid else "none")
    return clients


def _ask(probe, addr, command):
    try:
        return probe.call(services.four_letter, addr, command)
    except OSError:
        return None


def mode(probe, addr):
    answer = _ask(probe, addr, "srvr")
    return parse_mode(answer) if answer else None


def connections(probe, addr):
    answer = _ask(probe, addr, "cons")
    return parse_connections(answer) if answer is not None else None
