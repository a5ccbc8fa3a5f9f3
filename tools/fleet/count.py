"""Counting what the fleet delivered, from the stand-ins' call records and
the agents' logs.

A value is one (Endpoint, Metric, Tags, Timestamp). Only the values of the
1-second CPU passes (Frequency 1) are counted: every host makes one such pass
a second, so every second of every host is accounted for. What a host
collected is read from its log (the DEBUG line each pass writes), so that a
second in which the agent did not run, or skipped its tick, is told apart
from values that were collected and then lost.
"""

import bisect
import collections
import json
import os
import re

CPU_FREQUENCY = 1
MINIHOST_METRIC = "fleet.minihost.probe"
UPDATE = "/tellurix3.Transfer/Update"
ALIVE = "/tellurix3.HeartBeater/HeartbeatAlive"
PASS_LINE = re.compile(rb"\[cron\]\[collect\] pass at (\d+) of \S*CpuMetrics: (\d+) values")


def peer_ip(peer):
    """gRPC's peer text ("ipv4:10.0.0.1:5000", "ipv6:[::1]:5000") -> address."""
    kind, _, rest = peer.partition(":")
    if kind == "ipv6" and rest.startswith("["):
        return rest[1:rest.index("]")]
    return rest.rpartition(":")[0]


class Tally:
    """Every call record of every stand-in, folded as it is read."""

    def __init__(self, resent_after):
        self.resent_after = resent_after  # lateness (s) from which a value counts as resent from a spill file
        self.values = {}  # value key -> [times received, first receipt (ms), stand-in of the first receipt]
        self.per_second = collections.defaultdict(collections.Counter)  # stand-in -> second -> values
        self.resent_per_second = collections.Counter()
        self.wrong_endpoint = 0
        self.wrong_endpoint_samples = []
        self.minihost_values = 0
        self.failed_calls = collections.Counter()  # stand-in -> calls answered with an error
        self.alive = collections.Counter()  # (stand-in, Ip) -> alive signals answered

    def add(self, backend, call):
        if call.get("code", 0) != 0:
            self.failed_calls[backend] += 1
            return
        method = call.get("method")
        request = call.get("request", {})
        if method == ALIVE:
            self.alive[(backend, request.get("Ip", ""))] += 1
            return
        if method != UPDATE:
            return
        received_ms = call["received_ms"]
        second = received_ms // 1000
        sender = peer_ip(call.get("peer", ""))
        # Values a host forwards for a mini host carry the mini host's name.
        forwarded = request.get("Ip", "").endswith("-minihost")
        for v in request.get("MetricValues", []):
            if v.get("Metric") == MINIHOST_METRIC:
                self.minihost_values += 1
                continue
            if not forwarded and v.get("Endpoint") != sender:
                self.wrong_endpoint += 1
                if len(self.wrong_endpoint_samples) < 5:
                    self.wrong_endpoint_samples.append({"from": sender, "value": v})
            if v.get("Frequency") != CPU_FREQUENCY:
                continue
            ts = v.get("Timestamp", 0)
            self.per_second[backend][second] += 1
            if received_ms / 1000.0 - ts >= self.resent_after:
                self.resent_per_second[second] += 1
            key = (v.get("Endpoint", ""), v.get("Metric", ""), v.get("Tags", ""), ts)
            entry = self.values.get(key)
            if entry is None:
                self.values[key] = [1, received_ms, backend]
            else:
                entry[0] += 1
                if received_ms < entry[1]:
                    entry[1] = received_ms
                    entry[2] = backend

    def read(self, backend, path):
        try:
            with open(path, "rb") as f:
                for line in f:
                    if line.strip():
                        self.add(backend, json.loads(line))
        except FileNotFoundError:
            pass


def collected_passes(log_dir):
    """second -> [values per pass, passes], for every CPU pass the host's
    log records. A second may have more than one pass: a tick that came late
    is stamped with the second the next tick is stamped with too."""
    passes = {}
    try:
        names = sorted(os.listdir(log_dir))
    except FileNotFoundError:
        return passes
    for name in names:
        path = os.path.join(log_dir, name)
        if not os.path.isfile(path) or not name.endswith(".log"):
            continue
        with open(path, "rb") as f:
            for m in PASS_LINE.finditer(f.read()):
                entry = passes.setdefault(int(m.group(1)), [0, 0])
                entry[0] = max(entry[0], int(m.group(2)))
                entry[1] += 1
    return passes


def percentile(sorted_values, fraction):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, max(0, int(round(fraction * (len(sorted_values) - 1)))))
    return sorted_values[index]


def _in_windows(windows, host, ts):
    return any(h == host and start < ts <= end for h, start, end in windows)


def summarize(tally, passes_by_host, steps, count_from, count_to, kill_windows=()):
    """Per step (each a dict with "name", "start", "end": Unix seconds, the
    step holding the seconds start <= ts < end), what was expected, received
    once, more than once, lost, and how late. Values of a second that the
    host stamped on two passes are counted apart ("second_used_twice"): two
    values under one key are then no redelivery. `passes_by_host` maps each
    host's address to collected_passes(); seconds outside [count_from,
    count_to] are not counted. `kill_windows` lists (host, start, end): the
    seconds start < ts <= end of that host whose values a SIGKILL may lose."""
    starts = [s["start"] for s in steps]

    def step_of(ts):
        i = bisect.bisect_right(starts, ts) - 1
        if i < 0 or ts >= steps[i]["end"]:
            return None
        return i

    rows = [{"step": s["name"], "expected": 0, "once": 0, "more_than_once": 0, "second_used_twice": 0, "lost": 0,
             "lost_to_sigkill": 0, "not_collected_passes": 0, "lateness": []} for s in steps]
    received = collections.defaultdict(int)  # (host, ts) -> distinct values received
    for (host, _metric, _tags, ts), (times, first_ms, _backend) in tally.values.items():
        if ts < count_from or ts > count_to or host not in passes_by_host:
            continue
        i = step_of(ts)
        if i is None:
            continue
        received[(host, ts)] += 1
        row = rows[i]
        passes = passes_by_host[host].get(ts, (0, 1))[1]
        if passes > 1:
            # Two passes stamped with one second: its values are not redeliveries.
            row["second_used_twice"] += 1
        else:
            row["once" if times == 1 else "more_than_once"] += 1
        row["lateness"].append(first_ms / 1000.0 - ts)

    for host, passes in passes_by_host.items():
        seconds = [ts for ts in passes if count_from <= ts <= count_to]
        seconds += [ts for (h, ts) in received if h == host]
        if not seconds:
            continue
        for ts in range(min(seconds), max(seconds) + 1):
            i = step_of(ts)
            if i is None:
                continue
            got = received.get((host, ts), 0)
            if ts not in passes and got == 0:
                rows[i]["not_collected_passes"] += 1
                continue
            # A pass whose log line was lost (a SIGKILL) still shows by its values.
            wanted = max(passes.get(ts, (0, 0))[0], got)
            rows[i]["expected"] += wanted
            missing = wanted - got
            if missing:
                rows[i]["lost_to_sigkill" if _in_windows(kill_windows, host, ts) else "lost"] += missing

    for row in rows:
        late = sorted(row.pop("lateness"))
        row["lateness_s"] = {"median": percentile(late, 0.5), "p99": percentile(late, 0.99),
                             "max": late[-1] if late else None}
    return rows


def shares(tally, steps, up_by_step):
    """Per step, each stand-in's share of the values first received there
    during the step, beside the share a uniform choice among the stand-ins
    up would give."""
    starts = [s["start"] for s in steps]
    counts = [collections.Counter() for _ in steps]
    for (_times, first_ms, backend) in tally.values.values():
        second = first_ms // 1000
        i = bisect.bisect_right(starts, second) - 1
        if 0 <= i < len(steps) and second < steps[i]["end"]:
            counts[i][backend] += 1
    out = []
    for step, count, up in zip(steps, counts, up_by_step):
        total = sum(count.values())
        out.append({"step": step["name"], "values": total,
                    "share": {b: (count[b] / total if total else 0.0) for b in sorted(set(count) | set(up))},
                    "expected": {b: 1.0 / len(up) for b in up} if up else {}})
    return out


def mean_rate(per_second, start, end):
    """Values per second over [start, end)."""
    if end <= start:
        return None
    return sum(per_second.get(s, 0) for s in range(int(start), int(end))) / float(int(end) - int(start))
