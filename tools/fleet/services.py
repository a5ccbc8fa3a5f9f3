"""The programs of the fleet: a ZooKeeper ensemble, the backend stand-ins and
the agents, each started inside the namespace of its machine."""

import json
import os
import signal
import socket
import subprocess
import time

import network

ZK_CLIENT_PORT = 2181
SIM_PORT = 18433
AGENT_API_PORT = 11988
TRANSFER_PATH = "/tellurix3/transfer"
HEARTBEAT_PATH = "/tellurix3/heartbeat"
TOKEN = "fleet00001"

# Small JVMs: three of them share two cores with everything else.
JAVA_OPTS = [
    "-Xms16m", "-Xmx64m", "-Xss256k", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
    "-XX:ActiveProcessorCount=1", "-XX:MaxMetaspaceSize=48m", "-Djava.net.preferIPv4Stack=true",
    "-Dzookeeper.admin.enableServer=false", "-Dzookeeper.4lw.commands.whitelist=srvr,cons,mntr,ruok",
]
ZK_CLASSPATH = "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar"


class Process:
    """One program inside a machine's namespace, with its output in a file."""

    def __init__(self, machine, argv, log_path):
        self.machine = machine
        self.argv = argv
        self.log_path = log_path
        self.popen = None
        self.stopping = False  # set when the fleet ends it on purpose
        self.starts = []

    def start(self):
        with open(self.log_path, "ab") as log:
            # A session of its own: a Ctrl-C at the terminal reaches only the
            # fleet script, which then stops everything in order.
            self.popen = subprocess.Popen(network.exec_prefix(self.machine) + self.argv, stdout=log,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          start_new_session=True)
        self.stopping = False
        self.starts.append(time.time())

    @property
    def pid(self):
        return self.popen.pid if self.popen else None

    def running(self):
        return self.popen is not None and self.popen.poll() is None

    def send(self, sig):
        if self.running():
            self.stopping = True
            os.kill(self.popen.pid, sig)

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Signals the program and waits for it; returns the seconds it took
        to end (None when it had to be killed)."""
        if not self.running():
            return 0.0
        begin = time.monotonic()
        self.send(sig)
        try:
            self.popen.wait(timeout)
            return time.monotonic() - begin
        except subprocess.TimeoutExpired:
            os.kill(self.popen.pid, signal.SIGKILL)
            self.popen.wait()
            return None

    def ended_by_itself(self):
        """The exit status when it ended without being asked to, else None."""
        if self.popen is None or self.stopping:
            return None
        return self.popen.poll()

    def output_count(self, text):
        """How often `text` stands in the program's output file so far."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().count(text.encode())
        except OSError:
            return 0


def wait_for(what, check, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(step)
    raise RuntimeError("timed out after {:.0f}s waiting for {}".format(timeout, what))


def four_letter(host, command, port=ZK_CLIENT_PORT, timeout=3.0):
    """A ZooKeeper four-letter command; run inside a namespace of the fleet."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(command.encode())
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks).decode(errors="replace")


class ZkServer:
    def __init__(self, myid, machine, addr, ensemble, workdir):
        self.myid = myid
        self.addr = addr
        self.dir = workdir
        os.makedirs(os.path.join(workdir, "data"), exist_ok=True)
        with open(os.path.join(workdir, "data", "myid"), "w") as f:
            f.write("{}\n".format(myid))
        lines = [
            "tickTime=1000", "initLimit=10", "syncLimit=5",
            "dataDir=" + os.path.join(workdir, "data"),
            "clientPort={}".format(ZK_CLIENT_PORT), "clientPortAddress=" + addr,
            "maxClientCnxns=0", "admin.enableServer=false",
        ]
        for other_id, other_addr in ensemble:
            lines.append("server.{}={}:2888:3888".format(other_id, other_addr))
        cfg = os.path.join(workdir, "zoo.cfg")
        with open(cfg, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = Process(machine, ["java"] + JAVA_OPTS + [
            "-cp", ZK_CLASSPATH, "org.apache.zookeeper.server.quorum.QuorumPeerMain", cfg],
            os.path.join(workdir, "java.out"))


class BackendSim:
    """A backend stand-in registered in ZooKeeper under `path`, recording
    every call it answers."""

    def __init__(self, binary, machine, addr, path, zk_connstr, workdir):
        os.makedirs(workdir, exist_ok=True)
        self.machine = machine
        self.addr = "{}:{}".format(addr, SIM_PORT)
        self.record = os.path.join(workdir, "calls.jsonl")
        self.process = Process(machine, [binary, "--listen", self.addr, "--record", self.record,
                                         "--zk", zk_connstr, "--register", path],
                               os.path.join(workdir, "sim.out"))
        self._registrations = 0

    def start(self, timeout=30.0):
        self.process.start()
        self._registrations += 1
        wanted = self._registrations
        wait_for(self.machine + " registered in ZooKeeper",
                 lambda: self.process.output_count("backend-sim registered as") >= wanted
                 or not self.process.running(), timeout)
        if not self.process.running():
            raise RuntimeError("{} ended at start; see {}".format(self.machine, self.process.log_path))


def agent_config(workdir, zk_connstr, intervals, resend_splittime, loglevel):
    """One host's configuration: no "ip" (found through its ZooKeeper
    connection), its own log and spill directories."""
    return {
        "ip": "",
        "zk": zk_connstr,
        "token_file": os.path.join(workdir, "token"),
        "plugin": {"dir": os.path.join(workdir, "plugin"), "wget": ""},
        "heartbeat": {"addr": "", "ns": HEARTBEAT_PATH, "enabled": True, "interval": 60, "timeout": 5,
                      "alive_interval": intervals["alive"], "klog_interval": 0, "monitor_items_interval": 0},
        "transfer": {"addr": "", "ns": TRANSFER_PATH, "gray": "", "enabled": True, "interval": 60, "timeout": 5},
        "interval": {"cpu": 1, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60},
        "log": {"logdir": os.path.join(workdir, "log"), "logprefix": "agent_", "logsuffix": ".log",
                "logsize": 500, "logtotalsize": 5000, "loglevel": loglevel, "logretention": 604800},
        "limit": {"cpu_disable": False, "memory_disable": False, "cpu": 0.5, "memory": 512},
        "collector": {
            "ifaceprefix": ["eth"],
            "diskstats": {"deviceName": {"whitelist": ["^(sd|vd|xvd|hd)[a-z]+$", "^nvme[0-9]+n[0-9]+$"],
                                         "blacklist": ["^loop", "^ram", "^zram"]}},
            "filesys": {"fileSystem": {"whitelist": ["^(ext[234]|xfs|btrfs)$"], "blacklist": []},
                        "mountDevice": {"whitelist": [], "blacklist": ["^/dev/loop"]},
                        "mountPoint": {"whitelist": [], "blacklist": ["^/proc", "^/sys", "^/dev", "^/snap/"]}},
            "klog_file": os.path.join(workdir, "messages"),
        },
        "http": {"enabled": True, "listen_port": AGENT_API_PORT},
        "package": {"size": 500, "frequency": 5, "queuelen": 10000},
        "resend": {"enabled": True, "splittime": resend_splittime, "retentiontime": 86400,
                   "datadir": os.path.join(workdir, "resend"), "datadirgray": os.path.join(workdir, "resendgray")},
    }


class Agent:
    def __init__(self, binary, machine, addr, workdir, config):
        os.makedirs(workdir, exist_ok=True)
        self.machine = machine
        self.addr = addr
        self.dir = workdir
        self.config = config
        with open(os.path.join(workdir, "token"), "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(os.path.join(workdir, "token"), 0o600)
        path = os.path.join(workdir, "cfg.json")
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        self.process = Process(machine, [binary, "-c", path], os.path.join(workdir, "agent.out"))
        self.stop_seconds = []  # how long each stop by SIGTERM took

    @property
    def spill_dirs(self):
        return [self.config["resend"]["datadir"], self.config["resend"]["datadirgray"]]

    @property
    def log_dir(self):
        return self.config["log"]["logdir"]

    def spill_files(self):
        count = 0
        for d in self.spill_dirs:
            try:
                count += sum(1 for e in os.scandir(d) if e.is_file())
            except FileNotFoundError:
                pass
        return count

    def stop(self):
        took = self.process.stop(signal.SIGTERM)
        self.stop_seconds.append(took)
        return took
