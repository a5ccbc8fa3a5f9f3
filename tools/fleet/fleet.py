"""A data centre on one machine: the agent on N hosts, each in a network
namespace of its own, against a ZooKeeper ensemble of three servers and four
backend stand-ins (three transfer servers, one heartbeat server), through a
timed scenario of faults; then a report of what arrived.

Run as scripts/fleet (see --help). Everything it makes is named with the
prefix network.PREFIX and removed on exit, on Ctrl-C and on a failed step; a
run that was killed is cleared by the next one.
"""

import argparse
import fcntl
import os
import shutil
import signal
import sys
import threading
import time
import traceback

import network
import report
import services
import zk_probe
from services import Agent, BackendSim, ZkServer, wait_for

BARE_METAL_ADDR = "192.168.101.1"

# Seconds per step. The long outage and the cut-off host keep their lengths
# in the default scenario: they are what spill files and cool-off are about.
PROFILES = {
    "default": {"hosts": 24, "steady": 60, "one_down": 45, "one_back": 45, "all_down": 180, "all_back": 100,
                "zk_down": 40, "zk_back": 25, "cut": 120, "cut_back": 45, "rolling_tail": 20, "kill_pause": 3,
                "kill_tail": 35, "settle": 10, "drain_limit": 300, "splittime": 60, "alive": 10},
    "quick": {"hosts": 6, "steady": 15, "one_down": 15, "one_back": 15, "all_down": 30, "all_back": 25,
              "zk_down": 15, "zk_back": 10, "cut": 25, "cut_back": 15, "rolling_tail": 8, "kill_pause": 2,
              "kill_tail": 15, "settle": 8, "drain_limit": 150, "splittime": 10, "alive": 5},
}


def host_addr(i):
    """Address of host i (1-based): 10.213.1.1 upwards, 200 to a third octet."""
    return "10.213.{}.{}".format(1 + (i - 1) // 200, (i - 1) % 200 + 1)


def say(text):
    print("[fleet {}] {}".format(time.strftime("%H:%M:%S"), text), flush=True)


class Stop(Exception):
    """A termination signal reached the script."""


class Fleet:
    def __init__(self, args, profile, workdir):
        self.args = args
        self.p = profile
        self.dir = workdir
        self.bin = os.path.abspath(os.path.join(args.build, "bin"))
        self.steps = []  # {"name", "start", "end", "fault", "up"}
        self.events = []  # what happened, with times, for the report
        self.kill_windows = []
        self.samples = []  # monitor samples
        self.zk_sessions = {}
        self.bare_metal = []
        self.lock = threading.Lock()
        self.stop_monitor = threading.Event()
        self.net = None
        self.probe = None
        self.bare_client = None

    # ---- set-up -------------------------------------------------------
    def build(self):
        say("network: bridge namespace and {} machines".format(self.args.hosts + 9))
        self.net = network.Network()
        zk_addrs = ["10.213.0.{}".format(11 + i) for i in range(3)]
        self.zk_connstr = ",".join("{}:{}".format(a, services.ZK_CLIENT_PORT) for a in zk_addrs)
        for i, a in enumerate(zk_addrs):
            self.net.add_machine("zk{}".format(i + 1), a)
        sim_machines = [("tr1", "10.213.0.21", services.TRANSFER_PATH), ("tr2", "10.213.0.22", services.TRANSFER_PATH),
                        ("tr3", "10.213.0.23", services.TRANSFER_PATH), ("hb1", "10.213.0.31", services.HEARTBEAT_PATH)]
        for name, addr, _ in sim_machines:
            self.net.add_machine(name, addr)
        self.net.add_machine("probe", "10.213.0.5")
        hosts = [("h{:03d}".format(i), host_addr(i)) for i in range(1, self.args.hosts + 1)]
        for n, (name, addr) in enumerate(hosts):
            # The first host also owns the bare-metal address, on its loopback
            # interface: only programs inside its namespace reach it.
            self.net.add_machine(name, addr, [BARE_METAL_ADDR] if n == 0 else [])
        self.probe = network.InNamespace("probe")
        self.bare_client = network.InNamespace(hosts[0][0])

        ensemble = [(i + 1, a) for i, a in enumerate(zk_addrs)]
        self.zks = [ZkServer(i + 1, "zk{}".format(i + 1), a, ensemble, os.path.join(self.dir, "zk{}".format(i + 1)))
                    for i, a in enumerate(zk_addrs)]
        self.sims = {name: BackendSim(os.path.join(self.bin, "backend-sim"), name, addr, path, self.zk_connstr,
                                      os.path.join(self.dir, name))
                     for name, addr, path in sim_machines}
        self.transfer_names = ["tr1", "tr2", "tr3"]
        self.agents = []
        for name, addr in hosts:
            workdir = os.path.join(self.dir, name)
            cfg = services.agent_config(workdir, self.zk_connstr, {"alive": self.p["alive"]}, self.p["splittime"],
                                        "DEBUG")
            self.agents.append(Agent(os.path.join(self.bin, "agent"), name, addr, workdir, cfg))
        self.by_addr = {a.addr: a for a in self.agents}

    def start_zookeeper(self):
        say("ZooKeeper ensemble: 3 servers")
        for zk in self.zks:
            zk.process.start()
        wait_for("a ZooKeeper quorum", lambda: all(self.zk_mode(zk) in ("leader", "follower") for zk in self.zks),
                 120, step=1.0)

    def start_backends(self):
        say("backend stand-ins: 3 transfer servers, 1 heartbeat server")
        for sim in self.sims.values():
            sim.start()

    def start_agents(self, agents):
        for a in agents:
            a.process.start()
        wait_for("{} agents to start".format(len(agents)), lambda: all(self.agent_started(a) for a in agents),
                 60 + 2 * len(agents), step=0.5)

    def agent_started(self, agent):
        self.check_ended()
        return agent.process.output_count("[main] start agent success") >= len(agent.process.starts)

    # ---- probes ----------------------------------------------------------
    def zk_mode(self, zk):
        return zk_probe.mode(self.probe, zk.addr) if zk.process.running() else None

    def zk_connections(self):
        """server address -> {client address: set of session ids}, for the
        servers that answer."""
        out = {}
        for zk in self.zks:
            if zk.process.running():
                got = zk_probe.connections(self.probe, zk.addr)
                if got is not None:
                    out[zk.addr] = got
        return out

    def agents_with_session(self, conns):
        have = set()
        for clients in conns.values():
            have |= set(clients) & set(self.by_addr)
        return have

    def exercise_bare_metal(self, when):
        results = self.bare_client.call(report.bare_metal_round, BARE_METAL_ADDR, services.AGENT_API_PORT,
                                        self.agents[0].addr, services.TOKEN)
        results["when"] = when
        self.bare_metal.append(results)
        say("bare-metal routes ({}): {}".format(when, ", ".join(
            "{} {}".format(r, s["status"]) for r, s in results["routes"].items())))

    # ---- monitoring ------------------------------------------------------
    def check_ended(self):
        for proc, what in self.all_processes():
            status = proc.ended_by_itself()
            if status is not None and not getattr(proc, "reported", False):
                proc.reported = True
                self.events.append({"time": time.time(), "event": "{} ended by itself with status {}".format(
                    what, status)})
                say("{} ended by itself with status {}".format(what, status))

    def all_processes(self):
        yield from ((zk.process, "ZooKeeper " + zk.process.machine) for zk in self.zks)
        yield from ((s.process, "stand-in " + n) for n, s in self.sims.items())
        yield from ((a.process, "agent " + a.machine) for a in self.agents)

    def monitor(self):
        hz = os.sysconf("SC_CLK_TCK")
        while not self.stop_monitor.wait(2.0):
            sample = {"time": time.time(), "spill_files": {}, "agents": {}}
            for a in self.agents:
                sample["spill_files"][a.machine] = a.spill_files()
                if a.process.running():
                    stats = report.proc_stats(a.process.pid, hz)
                    if stats:
                        sample["agents"][a.machine] = stats
            with self.lock:
                self.samples.append(sample)
            self.check_ended()

    # ---- the scenario ----------------------------------------------------
    def step(self, name, seconds, fault, up, action=None, during=None):
        """Runs `action`, then waits out the step (calling `during` about
        once a second), and records the step with the stand-ins up."""
        start = time.time()
        say("step {}: {}s".format(name, seconds))
        if action:
            action()
        end = start + seconds
        while time.time() < end:
            if during:
                during()
            self.check_ended()
            time.sleep(min(1.0, max(0.0, end - time.time())))
        self.steps.append({"name": name, "start": int(start), "end": int(time.time()), "fault": fault, "up": up})

    def run_scenario(self):
        p = self.p
        tr = self.transfer_names
        cut = self.agents[len(self.agents) // 2]
        killed = self.agents[-1]
        self.exercise_bare_metal("all backends up")
        self.step("steady", p["steady"], False, tr)
        self.step("one backend stopped", p["one_down"], True, tr[1:], lambda: self.sims["tr1"].process.stop())
        self.step("one backend back", p["one_back"], False, tr, lambda: self.sims["tr1"].start())

        def stop_all():
            for s in self.sims.values():
                s.process.stop()
        self.step("every backend stopped", p["all_down"], True, [], stop_all)
        self.exercise_bare_metal("every backend stopped")

        def start_all():
            for s in self.sims.values():
                s.start()
        self.recovery_start = time.time()
        self.step("every backend back", p["all_back"], False, tr, start_all)
        self.exercise_bare_metal("backends back")
        self.zk_leader_loss(tr)
        self.step("host {} cut off".format(cut.machine), p["cut"], True, tr, lambda: self.net.set_link(cut.machine, False))
        self.step("host back", p["cut_back"], False, tr, lambda: self.net.set_link(cut.machine, True))
        self.rolling_restart(tr)
        self.kill_one(killed, tr)

    def zk_leader_loss(self, tr):
        leader = next((zk for zk in self.zks if self.zk_mode(zk) == "leader"), None)
        if leader is None:
            raise RuntimeError("no ZooKeeper leader found")
        before = self.zk_connections()
        lost = {"first_missing": None, "all_back": None}
        killed_at = time.time()

        def kill():
            leader.process.send(signal.SIGKILL)
            leader.process.popen.wait()

        def watch():
            running = {a.addr for a in self.agents if a.process.running()}
            have = self.agents_with_session(self.zk_connections())
            if not running <= have:
                if lost["first_missing"] is None:
                    lost["first_missing"] = time.time()
                lost["all_back"] = None
            elif lost["first_missing"] is not None and lost["all_back"] is None:
                lost["all_back"] = time.time()
        self.step("ZooKeeper leader killed", self.p["zk_down"], True, tr, kill, watch)
        self.step("ZooKeeper leader back", self.p["zk_back"], False, tr, leader.process.start, watch)
        after = self.zk_connections()
        self.zk_sessions = {
            "leader": leader.addr,
            "before": report.session_counts(before, self.by_addr),
            "after": report.session_counts(after, self.by_addr),
            "seconds_until_every_agent_had_a_session": (
                0.0 if lost["first_missing"] is None else
                (lost["all_back"] - killed_at if lost["all_back"] else None)),
            "agents_with_more_than_one_session_after": report.piled_sessions(after, self.by_addr),
        }

    def rolling_restart(self, tr):
        def restart_all():
            for a in self.agents:
                took = a.stop()
                if took is None or took > 5:
                    self.events.append({"time": time.time(), "event": "agent {} took {} s to stop".format(
                        a.machine, "over 30 (killed)" if took is None else round(took, 1))})
                a.process.start()
                wait_for("agent {} to start again".format(a.machine), lambda: self.agent_started(a), 60, step=0.2)
        self.step("rolling restart (SIGTERM)", 0, True, tr, restart_all)
        self.step("after the restart", self.p["rolling_tail"], False, tr)

    def kill_one(self, agent, tr):
        def kill():
            at = time.time()
            agent.process.send(signal.SIGKILL)
            agent.process.popen.wait()
            # What a SIGKILL may take: the queue and the batch not yet sent
            # (flushed every package.frequency seconds), and a call under way.
            pkg = agent.config["package"]["frequency"] + agent.config["transfer"]["timeout"] + 2
            self.kill_windows.append((agent.addr, int(at) - pkg, int(at) + 1))
            time.sleep(self.p["kill_pause"])
            agent.process.start()
            wait_for("agent {} to start again".format(agent.machine), lambda: self.agent_started(agent), 60, step=0.2)
        self.step("agent {} killed (SIGKILL)".format(agent.machine), 0, True, tr, kill)
        self.step("after the kill", self.p["kill_tail"], False, tr)

    def drain(self):
        """Waits for the last batches and for every spill directory to empty."""
        time.sleep(self.p["settle"])
        begin = time.time()
        try:
            wait_for("every spill directory to empty", lambda: all(a.spill_files() == 0 for a in self.agents),
                     self.p["drain_limit"], step=1.0)
            self.events.append({"time": time.time(), "event": "every spill directory empty {:.0f}s after the "
                                "scenario's end".format(time.time() - begin + self.p["settle"])})
            return True
        except RuntimeError:
            left = {a.machine: a.spill_files() for a in self.agents if a.spill_files()}
            self.events.append({"time": time.time(), "event": "spill files left at the end: {}".format(left)})
            return False

    def stop_all(self):
        for a in self.agents:
            a.stop()
        for s in self.sims.values():
            s.process.stop()
        for zk in self.zks:
            zk.process.stop()

    def close(self):
        for c in (self.probe, self.bare_client):
            if c:
                c.close()


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="scripts/fleet", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="6 hosts, about 3 minutes")
    parser.add_argument("--hosts", type=int, help="number of agent hosts (default 24, --quick 6)")
    parser.add_argument("--build", default="build", help="build tree with bin/agent and bin/backend-sim")
    parser.add_argument("--out", help="where the run's files and the report go (default <build>/fleet)")
    parser.add_argument("--start-only", action="store_true",
                        help="start the fleet, check that every host delivers, stop: no faults")
    args = parser.parse_args(argv)
    profile = dict(PROFILES["quick" if args.quick else "default"])
    args.hosts = args.hosts or profile["hosts"]
    if not 1 <= args.hosts <= 1000:
        parser.error("--hosts must be from 1 to 1000")
    args.out = args.out or os.path.join(args.build, "fleet")
    return args, profile


# Exit status when this machine cannot run a fleet at all (no root, no
# network namespaces): make test reports it as skipped.
CANNOT_RUN_HERE = 77


def preflight(args):
    """None when the fleet can run, else why not."""
    for binary in ("agent", "backend-sim"):
        if not os.access(os.path.join(args.build, "bin", binary), os.X_OK):
            return "{}/bin/{} is missing: run `make build` first".format(args.build, binary)
    if not shutil.which("java") or not os.path.exists("/usr/share/java/zookeeper.jar"):
        return "Debian's zookeeper package is missing: run scripts/setup"
    return None


def main(argv):
    args, profile = parse_args(argv)
    reason = network.check_usable()
    if reason:
        print("fleet: cannot run here: " + reason, file=sys.stderr)
        return CANNOT_RUN_HERE
    reason = preflight(args)
    if reason:
        print("fleet: cannot run: " + reason, file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    lock = open(os.path.join(args.out, ".lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("fleet: another fleet is running from {}".format(args.out), file=sys.stderr)
        return 2
    # Only one fleet at a time on a machine: the namespaces share one prefix.
    global_lock = open("/run/lock/{}lock".format(network.PREFIX), "w")
    try:
        fcntl.flock(global_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print("fleet: another fleet is running on this machine", file=sys.stderr)
        return 2
    left = network.remove_all()
    if left:
        say("removed {} namespaces that an earlier run left".format(len(left)))

    def on_signal(signum, _frame):
        raise Stop(signal.Signals(signum).name)
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, on_signal)

    workdir = os.path.join(args.out, "run")
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    fleet = Fleet(args, profile, workdir)
    began = time.time()
    monitor = None
    try:
        fleet.build()
        fleet.start_zookeeper()
        fleet.start_backends()
        say("agents: {}".format(args.hosts))
        fleet.start_agents(fleet.agents)
        monitor = threading.Thread(target=fleet.monitor, daemon=True)
        monitor.start()
        fleet.steps.append({"name": "start-up", "start": int(began), "end": int(time.time()), "fault": False,
                            "up": fleet.transfer_names})
        if args.start_only:
            fleet.exercise_bare_metal("all backends up")
            fleet.step("steady", profile["steady"], False, fleet.transfer_names)
        else:
            fleet.run_scenario()
        count_to = fleet.steps[-1]["end"] - 1
        drained = fleet.drain()
        fleet.stop_all()
        fleet.stop_monitor.set()
        monitor.join()
        say("counting")
        result = report.build(fleet, began, count_to, drained)
    except Stop as e:
        print("fleet: stopped by {}; cleaning up".format(e), file=sys.stderr)
        return 130
    except Exception as e:  # a failed step: say what, clean up, fail
        traceback.print_exc()
        print("fleet: failed: {}".format(e), file=sys.stderr)
        return 1
    finally:
        fleet.stop_monitor.set()
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)
        fleet.close()
        network.remove_all()
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_DFL)
    report.write(result, args.out)
    return 0 if result["passed"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
