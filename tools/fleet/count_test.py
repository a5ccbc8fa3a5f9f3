"""Counting and parsing of the fleet's report, on small made-up records."""

import os
import tempfile
import unittest

import count
import zk_probe

A, B = "10.213.1.1", "10.213.1.2"


def call(values, peer=A, received_ms=1000_500, code=0, ip=None, method=count.UPDATE):
    return {"method": method, "received_ms": received_ms, "peer": "ipv4:{}:40000".format(peer), "code": code,
            "request": {"Ip": ip if ip is not None else peer, "MetricValues": values}}


def cpu(ts, endpoint=A, metric="sys.host.cpu.idle", tags="cpu=cpu0"):
    v = {"Metric": metric, "Endpoint": endpoint, "Value": 1.5, "Timestamp": ts, "MetricType": "gauge",
         "Frequency": 1}
    if tags:
        v["Tags"] = tags
    return v


STEPS = [{"name": "one", "start": 1000, "end": 1003}, {"name": "two", "start": 1003, "end": 1010}]


class TallyTest(unittest.TestCase):
    def test_counts_each_value_once_keeps_the_first_receipt_and_skips_failed_calls(self):
        t = count.Tally(resent_after=60)
        t.add("tr1", call([cpu(1000)], received_ms=1_002_000))
        t.add("tr2", call([cpu(1000)], received_ms=1_001_000))  # earlier, elsewhere: a duplicate
        t.add("tr1", call([cpu(1001)], code=14))  # answered with an error: not received
        self.assertEqual(t.values, {(A, "sys.host.cpu.idle", "cpu=cpu0", 1000): [2, 1_001_000, "tr2"]})
        self.assertEqual(t.failed_calls, {"tr1": 1})

    def test_flags_a_value_sent_by_another_host_but_not_a_mini_hosts_values(self):
        t = count.Tally(resent_after=60)
        t.add("tr1", call([cpu(1000, endpoint=B)], peer=A))
        t.add("tr1", call([{"Metric": "m.n", "Endpoint": "minihost-1", "Timestamp": 1000}], peer=A,
                          ip=A + "-minihost"))
        t.add("tr1", call([{"Metric": count.MINIHOST_METRIC, "Endpoint": "minihost-1", "Timestamp": 1000}],
                          ip=A + "-minihost"))
        self.assertEqual(t.wrong_endpoint, 1)
        self.assertEqual(t.minihost_values, 1)

    def test_counts_only_the_one_second_passes_and_marks_late_ones_resent(self):
        t = count.Tally(resent_after=60)
        slow = dict(cpu(1000), Frequency=60)
        t.add("tr1", call([slow, cpu(1000), cpu(900)], received_ms=1_000_500))
        self.assertEqual(len(t.values), 2)
        self.assertEqual(t.per_second["tr1"][1000], 2)
        self.assertEqual(t.resent_per_second[1000], 1)

    def test_alive_signals_count_per_stand_in_and_host(self):
        t = count.Tally(resent_after=60)
        t.add("hb1", {"method": count.ALIVE, "received_ms": 1, "peer": "ipv4:" + A + ":1", "code": 0,
                      "request": {"Ip": A, "Count": 3}})
        self.assertEqual(t.alive, {("hb1", A): 1})

    def test_peer_addresses(self):
        for peer, addr in [("ipv4:10.213.1.7:5000", "10.213.1.7"), ("ipv6:[::1]:5000", "::1")]:
            self.assertEqual(count.peer_ip(peer), addr)


class SummarizeTest(unittest.TestCase):
    def tally(self, stamps_and_times):
        t = count.Tally(resent_after=60)
        for ts, times in stamps_and_times:
            for _ in range(times):
                t.add("tr1", call([cpu(ts, tags="cpu=cpu0"), cpu(ts, tags="cpu=cpu1")], received_ms=ts * 1000 + 2500))
        return t

    def test_splits_each_step_into_once_more_than_once_lost_and_not_collected(self):
        # Passes of 2 values at 1000..1008; 1005 not collected (agent down);
        # 1002 collected and never received; 1004 received twice; 1006 half.
        passes = {A: {ts: [2, 1] for ts in range(1000, 1009) if ts != 1005}}
        t = self.tally([(1000, 1), (1001, 1), (1003, 1), (1004, 2), (1007, 1), (1008, 1)])
        t.add("tr1", call([cpu(1006, tags="cpu=cpu0")], received_ms=1_006_100))
        rows = count.summarize(t, passes, STEPS, 1000, 1009)
        one, two = rows
        self.assertEqual((one["expected"], one["once"], one["lost"], one["not_collected_passes"]), (6, 4, 2, 0))
        self.assertEqual((two["expected"], two["once"], two["more_than_once"], two["lost"],
                          two["not_collected_passes"]), (10, 7, 2, 1, 1))
        self.assertEqual(one["lateness_s"], {"median": 2.5, "p99": 2.5, "max": 2.5})

    def test_a_second_stamped_on_two_passes_is_no_redelivery(self):
        t = self.tally([(1000, 2), (1001, 2)])
        rows = count.summarize(t, {A: {1000: [2, 2], 1001: [2, 1]}}, STEPS, 1000, 1009)
        self.assertEqual((rows[0]["second_used_twice"], rows[0]["more_than_once"], rows[0]["lost"]), (2, 2, 0))

    def test_values_lost_in_a_sigkill_window_are_counted_apart(self):
        passes = {A: {ts: [2, 1] for ts in range(1000, 1006)}}
        t = self.tally([(1000, 1), (1001, 1), (1002, 1)])
        rows = count.summarize(t, passes, STEPS, 1000, 1009, kill_windows=[(A, 1003, 1004)])
        self.assertEqual(rows[1]["lost_to_sigkill"], 2)  # 1004
        self.assertEqual(rows[1]["lost"], 4)  # 1003 and 1005

    def test_a_pass_whose_log_line_was_lost_is_expected_from_its_values(self):
        t = self.tally([(1000, 1), (1001, 1)])
        rows = count.summarize(t, {A: {1000: [2, 1]}}, STEPS, 1000, 1009)
        self.assertEqual((rows[0]["expected"], rows[0]["once"], rows[0]["lost"]), (4, 4, 0))

    def test_seconds_outside_the_counted_range_or_of_unknown_hosts_are_left_out(self):
        t = self.tally([(1000, 1), (1009, 1)])
        t.add("tr1", call([cpu(1001, endpoint=B)], peer=B))
        rows = count.summarize(t, {A: {1000: [2, 1], 1009: [2, 1]}}, STEPS, 1000, 1008)
        self.assertEqual(sum(r["expected"] for r in rows), 2)

    def test_shares_against_a_uniform_choice_among_the_stand_ins_up(self):
        # Counted where and when each value first arrived, whatever its time stamp.
        t = count.Tally(resent_after=60)
        t.add("tr1", call([cpu(1000), cpu(990)], received_ms=1_000_100))
        t.add("tr2", call([cpu(1002)], received_ms=1_002_100))
        t.add("tr2", call([cpu(1001)], received_ms=1_005_000))
        t.add("tr1", call([cpu(1001)], received_ms=1_006_000))
        got = count.shares(t, STEPS, [["tr1", "tr2"], ["tr2"]])
        self.assertAlmostEqual(got[0]["share"]["tr1"], 2 / 3)
        self.assertEqual(got[0]["expected"], {"tr1": 0.5, "tr2": 0.5})
        self.assertEqual(got[1]["share"], {"tr2": 1.0})


class LogTest(unittest.TestCase):
    def test_reads_the_cpu_passes_from_every_log_file(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "agent_1.log"), "w") as f:
                f.write("[2024-01-01 00:00:00.000000] [DEBUG] [cron][collect] pass at 1000 of "
                        "agent/funcs.CpuMetrics: 37 values\n"
                        "[2024-01-01 00:00:00.000000] [DEBUG] [cron][collect] pass at 1000 of "
                        "agent/funcs.MemMetrics: 9 values\n")
            with open(os.path.join(d, "agent_2.log"), "w") as f:
                f.write("[..] [DEBUG] [cron][collect] pass at 1001 of agent/funcs.CpuMetrics: 37 values\n"
                        "[..] [DEBUG] [cron][collect] pass at 1001 of agent/funcs.CpuMetrics: 37 values\n")
            with open(os.path.join(d, "kernel.record"), "w") as f:
                f.write("pass at 1002 of agent/funcs.CpuMetrics: 37 values\n")
            self.assertEqual(count.collected_passes(d), {1000: [37, 1], 1001: [37, 2]})


class ZkProbeTest(unittest.TestCase):
    def test_parses_connections_and_sessions(self):
        cons = (" /10.213.1.1:41234[1](queued=0,recved=10,sent=10,sid=0x1000a,lop=PING,est=1,to=3000)\n"
                " /10.213.1.1:41240[1](queued=0,recved=1,sent=1,sid=0x1000b,lop=PING,est=1,to=3000)\n"
                " /10.213.0.5:50000[0](queued=0,recved=1,sent=0)\n\n")
        self.assertEqual(zk_probe.parse_connections(cons),
                         {"10.213.1.1": {"0x1000a", "0x1000b"}, "10.213.0.5": {"none"}})

    def test_parses_the_mode(self):
        self.assertEqual(zk_probe.parse_mode("Zookeeper version: 3.8.0\nMode: follower\nNode count: 9\n"),
                         "follower")
        self.assertIsNone(zk_probe.parse_mode("This ZooKeeper instance is not currently serving requests\n"))


if __name__ == "__main__":
    unittest.main()
