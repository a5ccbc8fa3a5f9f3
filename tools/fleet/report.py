"""The fleet's report: what arrived per step, per backend, what ZooKeeper,
the recovery and the agents themselves showed; printed as a table and
written as JSON and as a picture."""

import http.client
import json
import os
import statistics
import time

import count

BIN_SECONDS = 5


# ---- measurements taken during the run ------------------------------------
def proc_stats(pid, hz):
    """CPU seconds, RSS (KiB) and threads of a process, or None when gone."""
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/{}/status".format(pid)) as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
    except (OSError, IndexError, ValueError):
        return None
    return {"pid": pid, "cpu_s": (int(fields[11]) + int(fields[12])) / hz,
            "rss_kb": int(status.get("VmRSS", "0 kB").split()[0]), "threads": int(status["Threads"])}


def bare_metal_round(addr, port, own_addr, token):
    """One call of each bare-metal route, as a mini host makes them; runs in
    the namespace of the host that owns the bare-metal address."""
    now = int(time.time())
    upload = {"SessionId": "fleet-minihost", "Ip": "minihost-1", "Token": token,
              "MetricValues": [{"Metric": count.MINIHOST_METRIC, "Endpoint": "minihost-1", "Value": 1,
                                "Timestamp": now, "MetricType": "gauge", "Frequency": 60}]}
    calls = [("GET", "/host", None), ("POST", "/upload", upload), ("POST", "/heartbeat", {"Count": 5}),
             ("POST", "/process", {"Ip": "minihost-1", "SessionId": "s", "AgentVersion": "1"}),
             ("POST", "/klog", {})]
    routes = {}
    for method, path, body in calls:
        try:
            conn = http.client.HTTPConnection(addr, port, timeout=15)
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            routes[path] = {"status": answer.status, "body": answer.read(300).decode(errors="replace")}
            conn.close()
        except OSError as e:
            routes[path] = {"status": None, "body": str(e)[:300]}
    host_ok = routes["/host"]["status"] == 200 and routes["/host"]["body"].strip() == json.dumps(own_addr)
    return {"routes": routes, "host_answers_own_address": host_ok,
            "all_ok": host_ok and all(r["status"] == 200 for r in routes.values())}


def session_counts(conns, by_addr):
    """ZooKeeper server -> sessions of agents on it."""
    return {server: sum(len(sids) for client, sids in clients.items() if client in by_addr)
            for server, clients in sorted(conns.items())}


def piled_sessions(conns, by_addr):
    """Agents that hold more than one session over all servers."""
    sids = {}
    for clients in conns.values():
        for client, ids in clients.items():
            if client in by_addr:
                sids.setdefault(client, set()).update(ids)
    return {by_addr[c].machine: len(ids) for c, ids in sorted(sids.items()) if len(ids) > 1}


# ---- building the report ---------------------------------------------------
def _median_max(values):
    values = [v for v in values if v is not None]
    if not values:
        return {"median": None, "max": None}
    return {"median": statistics.median(values), "max": max(values)}


def _agent_resources(samples, agents):
    cpu, rss, threads = [], [], []
    for a in agents:
        per_pid = {}
        for s in samples:
            st = s["agents"].get(a.machine)
            if st:
                per_pid.setdefault(st["pid"], []).append((s["time"], st))
        busy = sum(v[-1][1]["cpu_s"] - v[0][1]["cpu_s"] for v in per_pid.values())
        span = sum(v[-1][0] - v[0][0] for v in per_pid.values())
        cpu.append(100.0 * busy / span if span > 0 else None)
        rss.append(max((st["rss_kb"] for v in per_pid.values() for _, st in v), default=None))
        threads.append(max((st["threads"] for v in per_pid.values() for _, st in v), default=None))
    return {"cpu_percent_of_a_core": _median_max(cpu),
            "rss_mib": _median_max([r / 1024.0 if r else None for r in rss]),
            "threads": _median_max(threads)}


def _first_empty_after(samples, since):
    for s in samples:
        if s["time"] >= since and sum(s["spill_files"].values()) == 0:
            return s["time"] - since
    return None


def _binned(per_second, t0, t1):
    bins = []
    for b in range(int(t0), int(t1), BIN_SECONDS):
        bins.append(sum(per_second.get(s, 0) for s in range(b, b + BIN_SECONDS)) / BIN_SECONDS)
    return bins


def build(fleet, began, count_to, drained):
    splittime = fleet.p["splittime"]
    tally = count.Tally(resent_after=splittime)
    for name, sim in fleet.sims.items():
        tally.read(name, sim.record)
    passes = {a.addr: count.collected_passes(a.log_dir) for a in fleet.agents}
    steps = fleet.steps
    rows = count.summarize(tally, passes, steps, int(began), count_to, fleet.kill_windows)
    shares = count.shares(tally, steps, [s["up"] for s in steps])

    total_per_second = {}
    for per in tally.per_second.values():
        for sec, n in per.items():
            total_per_second[sec] = total_per_second.get(sec, 0) + n
    steady = next(s for s in steps if s["name"] == "steady")
    recovery = {}
    if hasattr(fleet, "recovery_start"):
        r0 = int(fleet.recovery_start)
        five = _binned(tally.resent_per_second, r0, count_to + 1)
        recovery = {"steady_values_per_second": count.mean_rate(total_per_second, steady["start"], steady["end"]),
                    "peak_resent_values_in_one_second": max(
                        (tally.resent_per_second.get(t, 0) for t in range(r0, count_to + 1)), default=0),
                    "peak_resent_values_per_second_5s_mean": max(five) if five else None,
                    "seconds_until_every_spill_directory_was_empty": _first_empty_after(fleet.samples, r0)}

    kill_lost = sum(r["lost_to_sigkill"] for r in rows)
    ended = [e["event"] for e in fleet.events if "ended by itself" in e["event"] and e["event"].startswith("agent")]
    failures = []
    lost = sum(r["lost"] for r in rows)
    if lost:
        failures.append("{} values lost outside the SIGKILL window".format(lost))
    if tally.wrong_endpoint:
        failures.append("{} values carry another host's address".format(tally.wrong_endpoint))
    failures += ended
    if not drained:
        failures.append("spill files left at the end")
    if fleet.bare_metal and not fleet.bare_metal[0]["all_ok"]:
        failures.append("bare-metal routes failed with every backend up")

    t_end = max(s["end"] for s in steps) + 1
    stops = [t for a in fleet.agents for t in a.stop_seconds]
    return {
        "hosts": len(fleet.agents),
        "profile": fleet.p,
        "began": began,
        "steps": [{k: s[k] for k in ("name", "start", "end", "fault")} for s in steps],
        "per_step": rows,
        "sigkill_windows": [{"host": h, "from": a + 1, "to": b, "seconds": b - a} for h, a, b in fleet.kill_windows],
        "lost_to_sigkill": kill_lost,
        "shares": shares,
        "wrong_endpoint": {"values": tally.wrong_endpoint, "samples": tally.wrong_endpoint_samples},
        "zookeeper": fleet.zk_sessions,
        "recovery": recovery,
        "agents": dict(_agent_resources(fleet.samples, fleet.agents),
                       stop_seconds=_median_max([s for s in stops if s is not None]),
                       stops_killed_after_30s=sum(1 for s in stops if s is None)),
        "alive_signals": {"hosts_heard": len({ip for (_b, ip) in tally.alive if ip in fleet.by_addr}),
                          "calls": sum(n for (_b, ip), n in tally.alive.items() if ip in fleet.by_addr)},
        "bare_metal": {"rounds": fleet.bare_metal, "minihost_values_received": tally.minihost_values},
        "failed_calls": dict(tally.failed_calls),
        "events": fleet.events,
        "failures": failures,
        "passed": not failures,
        "series": {"t0": int(began), "bin_seconds": BIN_SECONDS,
                   "received": {b: _binned(tally.per_second.get(b, {}), began, t_end) for b in fleet.transfer_names},
                   "resent": _binned(tally.resent_per_second, began, t_end)},
    }


# ---- writing it ------------------------------------------------------------
def _fmt(v, digits=1):
    if v is None:
        return "-"
    if isinstance(v, float):
        return "{:.{}f}".format(v, digits)
    return str(v)


def table(result):
    out = []
    head = ["step", "s", "expected", "once", ">1", "1 s, 2 passes", "lost", "lost:KILL", "not coll.", "late p50", "p99",
            "max"]
    lines = [head]
    for step, row in zip(result["steps"], result["per_step"]):
        late = row["lateness_s"]
        lines.append([step["name"], str(step["end"] - step["start"]), str(row["expected"]), str(row["once"]),
                      str(row["more_than_once"]), str(row["second_used_twice"]), str(row["lost"]),
                      str(row["lost_to_sigkill"]),
                      str(row["not_collected_passes"]), _fmt(late["median"]), _fmt(late["p99"]),
                      _fmt(late["max"])])
    total = [sum(r[k] for r in result["per_step"]) for k in
             ("expected", "once", "more_than_once", "second_used_twice", "lost", "lost_to_sigkill",
              "not_collected_passes")]
    lines.append(["total", "", *map(str, total), "", "", ""])
    widths = [max(len(l[i]) for l in lines) for i in range(len(head))]
    for n, l in enumerate(lines):
        out.append("  ".join(c.ljust(widths[i]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(l)))
        if n == 0 or n == len(lines) - 2:
            out.append("  ".join("-" * w for w in widths))
    out.append("values: the CPU values of every host's 1-second passes; lateness: first receipt - timestamp (s);")
    out.append(">1: values delivered more than once; 1 s, 2 passes: values of a second the agent stamped on two passes;")
    out.append("not coll.: seconds in which a host collected no pass (agent stopped, or a tick skipped)")
    for w in result["sigkill_windows"]:
        out.append("SIGKILL window of {}: {} s (values collected then and not yet sent; {} lost)".format(
            w["host"], w["seconds"], result["lost_to_sigkill"]))
    out.append("")
    out.append("share of values per backend (received / uniform choice among the backends up):")
    for s in result["shares"]:
        if not s["values"]:
            continue
        parts = ["{} {:.0f}%/{:.0f}%".format(b, 100 * v, 100 * s["expected"].get(b, 0.0)) for b, v in s["share"].items()]
        out.append("  {:<30} {}".format(s["step"], "  ".join(parts)))
    zk = result["zookeeper"]
    if zk:
        out.append("")
        out.append("ZooKeeper: leader {} killed; agent sessions per server before {} and after {}".format(
            zk["leader"], zk["before"], zk["after"]))
        out.append("  time until every agent had a session again: {} s; agents with more than one session: {}".format(
            _fmt(zk["seconds_until_every_agent_had_a_session"]), zk["agents_with_more_than_one_session_after"] or "none"))
    rec = result["recovery"]
    if rec:
        out.append("")
        out.append("recovery after the long outage: steady {} values/s; resent at most {} values/s over 5 s "
                   "({} in one second); every spill directory empty after {} s".format(
                       _fmt(rec["steady_values_per_second"]), _fmt(rec["peak_resent_values_per_second_5s_mean"]),
                       rec["peak_resent_values_in_one_second"],
                       _fmt(rec["seconds_until_every_spill_directory_was_empty"], 0)))
    ag = result["agents"]
    out.append("")
    out.append("agents (median / max): CPU {} / {} % of a core; RSS {} / {} MiB; threads {} / {}; "
               "stop on SIGTERM {} / {} s".format(
                   _fmt(ag["cpu_percent_of_a_core"]["median"], 2), _fmt(ag["cpu_percent_of_a_core"]["max"], 2),
                   _fmt(ag["rss_mib"]["median"]), _fmt(ag["rss_mib"]["max"]), _fmt(ag["threads"]["median"]),
                   _fmt(ag["threads"]["max"]), _fmt(ag["stop_seconds"]["median"]), _fmt(ag["stop_seconds"]["max"])))
    out.append("alive signals: {} from {} hosts; values with another host's address: {}".format(
        result["alive_signals"]["calls"], result["alive_signals"]["hosts_heard"], result["wrong_endpoint"]["values"]))
    for r in result["bare_metal"]["rounds"]:
        out.append("bare-metal routes ({}): {}".format(r["when"], ", ".join(
            "{} {}".format(p, v["status"]) for p, v in r["routes"].items())))
    out.append("mini-host values forwarded and received: {}".format(result["bare_metal"]["minihost_values_received"]))
    for e in result["events"]:
        out.append("event at +{:.0f}s: {}".format(e["time"] - result["began"], e["event"]))
    out.append("")
    out.append("PASSED" if result["passed"] else "FAILED: " + "; ".join(result["failures"]))
    return "\n".join(out)


def picture(result, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = result["series"]
    t0, step = series["t0"], series["bin_seconds"]
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 5.6), sharex=True,
                                      gridspec_kw={"height_ratios": [2, 1]})
    for name, values in series["received"].items():
        top.plot([i * step for i in range(len(values))], values, label=name, linewidth=1)
    bottom.plot([i * step for i in range(len(series["resent"]))], series["resent"], color="tab:red", linewidth=1)
    for ax in (top, bottom):
        for s in result["steps"]:
            if s["fault"]:
                ax.axvspan(s["start"] - t0, max(s["end"], s["start"] + 2) - t0, color="0.85", zorder=0)
    ymax = top.get_ylim()[1]
    for s in result["steps"]:
        if s["fault"]:
            top.text(s["start"] - t0 + 2, ymax * 0.97, s["name"], rotation=90, va="top", fontsize=7, color="0.3")
    top.set_ylabel("values/s received")
    top.legend(loc="upper right", fontsize=8)
    top.set_title("{} hosts: CPU values per backend (faults shaded)".format(result["hosts"]), fontsize=10)
    bottom.set_ylabel("values/s resent")
    bottom.set_xlabel("seconds since the fleet started")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def write(result, out_dir):
    text = table(result)
    print(text, flush=True)
    with open(os.path.join(out_dir, "report.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(out_dir, "report.json"), "w") as f:
        json.dump(result, f, indent=1, default=list)
    try:
        picture(result, os.path.join(out_dir, "report.png"))
        print("report: {}/report.txt, report.json, report.png".format(out_dir))
    except ImportError:
        print("report: {}/report.txt, report.json (no picture: python3-matplotlib is missing)".format(out_dir))
