"""The fleet's network: Linux network namespaces joined by a bridge.

Every simulated machine is a namespace of its own named PREFIX + name, with
one veth whose other end is a port of a bridge that lives in a namespace of
its own (PREFIX + "net"). The machine's own network namespace gets nothing:
no interface, no address and no route lead from it into the fleet, so
traffic between the fleet's hosts stays inside the namespaces made here.
"""

import ctypes
import os
import queue
import signal
import subprocess
import threading
import time

PREFIX = "t3fleet-"
BRIDGE_NS = PREFIX + "net"
BRIDGE = "t3fleetbr"
PREFIX_LEN = 16
SUBNET = "10.213.0.0/16"


def _run(*args, check=True):
    done = subprocess.run(args, capture_output=True, text=True, check=False)
    if check and done.returncode != 0:
        raise RuntimeError("{} failed: {}".format(" ".join(args), done.stderr.strip()))
    return done.stdout


def namespace(name):
    return PREFIX + name


def exec_prefix(name):
    """The command prefix that runs a program inside the namespace of `name`."""
    return ["ip", "netns", "exec", namespace(name)]


def check_usable():
    """None when namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "the fleet needs root (it creates network namespaces)"
    try:
        subprocess.run(["ip", "netns", "list"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return "`ip netns` is not available (iproute2 with network namespace support is needed)"
    probe = PREFIX + "probe-{}".format(os.getpid())
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return "cannot create a network namespace: " + made.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def our_namespaces():
    names = []
    for line in _run("ip", "netns", "list").splitlines():
        name = line.split(" ", 1)[0]
        if name.startswith(PREFIX):
            names.append(name)
    return names


def _pids_in(ns):
    return [int(p) for p in _run("ip", "netns", "pids", ns, check=False).split()]


def remove_all(timeout=10.0):
    """Ends every process inside our namespaces (each found by its namespace,
    so only what a fleet started), then deletes the namespaces. Also clears
    what a killed earlier run left. Returns the namespaces removed."""
    names = our_namespaces()
    for sig in (signal.SIGTERM, signal.SIGKILL):
        deadline = time.monotonic() + (timeout / 2 if sig == signal.SIGTERM else timeout)
        for ns in names:
            for pid in _pids_in(ns):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        while time.monotonic() < deadline and any(_pids_in(ns) for ns in names):
            time.sleep(0.2)
    for ns in names:
        _run("ip", "netns", "del", ns, check=False)
    return names


class Network:
    """The bridge namespace and one namespace per machine."""

    def __init__(self):
        _run("ip", "netns", "add", BRIDGE_NS)
        _run("ip", "-n", BRIDGE_NS, "link", "add", BRIDGE, "type", "bridge")
        _run("ip", "-n", BRIDGE_NS, "link", "set", BRIDGE, "up")
        self.machines = {}

    def add_machine(self, name, addr, extra_local_addrs=()):
        """A namespace for `name` with `addr` on its eth0, joined to the bridge.
        `extra_local_addrs` go on its loopback interface: addresses that only
        programs inside this namespace can reach."""
        ns = namespace(name)
        port = "p-" + name
        _run("ip", "netns", "add", ns)
        _run("ip", "-n", BRIDGE_NS, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        _run("ip", "-n", BRIDGE_NS, "link", "set", port, "master", BRIDGE, "up")
        _run("ip", "-n", ns, "link", "set", "lo", "up")
        _run("ip", "-n", ns, "addr", "add", "{}/{}".format(addr, PREFIX_LEN), "dev", "eth0")
        _run("ip", "-n", ns, "link", "set", "eth0", "up")
        for extra in extra_local_addrs:
            _run("ip", "-n", ns, "addr", "add", extra + "/32", "dev", "lo")
        self.machines[name] = addr

    def set_link(self, name, up):
        """Plugs (up) or pulls (down) the cable of `name`: its bridge port."""
        _run("ip", "-n", BRIDGE_NS, "link", "set", "p-" + name, "up" if up else "down")


_CLONE_NEWNET = 0x40000000


class InNamespace:
    """A thread of this process that has entered the namespace of `name`:
    sockets opened by the calls it runs belong to that namespace, so a probe
    or a client reaches the fleet without a route from the machine's own
    network."""

    def __init__(self, name):
        self._calls = queue.Queue()
        entered = queue.Queue()
        self._thread = threading.Thread(target=self._serve, args=(namespace(name), entered), daemon=True)
        self._thread.start()
        failure = entered.get()
        if failure:
            raise RuntimeError(failure)

    def _serve(self, ns, entered):
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + ns, os.O_RDONLY)
        try:
            if libc.setns(fd, _CLONE_NEWNET) != 0:
                entered.put("setns {}: {}".format(ns, os.strerror(ctypes.get_errno())))
                return
        finally:
            os.close(fd)
        entered.put(None)
        while True:
            item = self._calls.get()
            if item is None:
                return
            fn, args, answer = item
            try:
                answer.put((True, fn(*args)))
            except Exception as e:  # handed to the caller
                answer.put((False, e))

    def call(self, fn, *args):
        answer = queue.Queue()
        self._calls.put((fn, args, answer))
        ok, value = answer.get()
        if not ok:
            raise value
        return value

    def close(self):
        self._calls.put(None)
        self._thread.join()
