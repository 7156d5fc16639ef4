"""The real program against the test broker (scripts/broker), in a tmux pane.

Each test uses a virtual host of its own on the shared node, so tests running at the same time
never see each other's queues or deliveries.
"""

import json
import os
import subprocess
import time
import unittest
import uuid

import signal

import tgharness as h
from stalling_broker import StallingBroker

EXCHANGE = "quillmere.alerts.evaluated"
FIXTURES = os.path.join(h.SOURCE_DIR, "tests", "fixtures")
# Symbols of the fixture alerts, by file.
ALERTS = {
    "evaluated_hod_break.json": "NUVB",
    "evaluated_lod_break.json": "KLRA",
    "evaluated_squeeze.json": "TRVX",
}


def broker_ctl(*args):
    script = os.path.join(h.SOURCE_DIR, "scripts", "broker")
    return subprocess.run([script, "ctl", "--", *args], check=True, capture_output=True,
                          text=True, timeout=120).stdout


def fixture(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return f.read()


class AmqpCase(h.Case):
    def setUp(self):
        super().setUp()
        base = os.environ.get("TALLYGLASS_AMQP_URL")
        if not base:
            raise unittest.SkipTest("TALLYGLASS_AMQP_URL is not set (scripts/broker start)")
        self.vhost = f"tg-e2e-{uuid.uuid4().hex[:10]}"
        broker_ctl("add_vhost", self.vhost)
        self.addCleanup(broker_ctl, "delete_vhost", self.vhost)
        broker_ctl("set_permissions", "-p", self.vhost, "guest", ".*", ".*", ".*")
        self.url = base.rsplit("/", 1)[0] + "/" + self.vhost

    def publish(self, body, exchange=EXCHANGE):
        subprocess.run(["amqp-publish", "--url", self.url, "-e", exchange, "-r", "", "-C",
                        "application/json", "-b", body], check=True, timeout=30)

    def consumers(self):
        """Queue name -> consumer count in this test's virtual host."""
        out = broker_ctl("-q", "list_queues", "-p", self.vhost, "name", "consumers")
        table = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[1].isdigit():
                table[parts[0]] = int(parts[1])
        return table

    def wait_consuming(self, queue, timeout=60):
        ok = h.wait_until(lambda: self.consumers().get(queue, 0) > 0, timeout, 0.5)
        self.assertTrue(ok, f"{queue} has no consumer: {self.consumers()}")

    def wait_messages(self, queue, count, timeout=30):
        """Waits until `queue` holds `count` messages: the broker dead-letters a rejected
        delivery on its own time. Returns the last listing."""
        wanted = [queue, str(count)]
        last = [""]

        def listing():
            last[0] = broker_ctl("-q", "list_queues", "-p", self.vhost, "name", "messages")
            return any(line.split() == wanted for line in last[0].splitlines())

        h.wait_until(listing, timeout, 0.5)
        return last[0]

    def start(self, extra=()):
        cfg = h.config_text(display={"min_tier": "C", "display_mode": "compact"},
                            rabbitmq={"url": self.url})
        return self.program(list(extra), config=cfg)


BASE_QUEUE = f"{EXCHANGE}.tallyglass-terminal"


class AmqpScreenTests(AmqpCase):
    def test_published_alerts_appear_as_rows(self):
        prog = self.start()
        self.wait_consuming(BASE_QUEUE)
        screen = prog.wait_screen(lambda s: "Connection: RabbitMQ (" in s)
        self.assertIn("Connection: RabbitMQ (amqp://guest@127.0.0.1:", screen)
        for name in ALERTS:
            self.publish(fixture(name))
        screen = prog.wait_screen(lambda s: h.status_count(s) == 3)
        self.assertEqual(h.row_symbols(screen), list(reversed(ALERTS.values())))
        prog.send_keys("q")
        self.assert_clean_exit(prog)

    def test_second_instance_gets_its_own_queue_and_both_show_every_alert(self):
        first = self.start()
        self.wait_consuming(BASE_QUEUE)
        second_work = h.Workdir()
        self.addCleanup(second_work.remove)
        second_work.write("tallyglass.toml", h.config_text(
            display={"min_tier": "C", "display_mode": "compact"}, rabbitmq={"url": self.url}))
        second = h.Program(second_work, [])
        self.addCleanup(second.close)
        second.start()
        self.wait_consuming(BASE_QUEUE + "-1")
        for name in ALERTS:
            self.publish(fixture(name))
        for prog in (first, second):
            screen = prog.wait_screen(lambda s: h.status_count(s) == 3)
            self.assertEqual(sorted(h.row_symbols(screen)), sorted(ALERTS.values()), screen)
        for prog in (first, second):
            prog.send_keys("q")
            self.assert_clean_exit(prog)

    def test_far_dates_and_far_numbers_under_unknown_keys_are_shown_not_rejected(self):
        doc = json.loads(fixture("evaluated_hod_break.json"))
        doc["timestamp"] = "9999-12-31T23:59:60Z"
        doc["details"]["bar_timestamp"] = "0000-01-01T00:00:00+01:00"
        # Numbers no double holds, under keys the program does not know.
        body = json.dumps(doc)[:-1] + ', "future_score": 1e400, "future_big": -1e2147483648}'
        prog = self.start()
        self.wait_consuming(BASE_QUEUE)
        self.publish(body)
        screen = prog.wait_screen(lambda s: h.status_count(s) == 1)
        self.assertEqual(h.row_symbols(screen), ["NUVB"])
        self.assertIn("(23:59:60)", screen)
        self.assertIn(" 23:00:00 ", screen)
        out = broker_ctl("-q", "list_queues", "-p", self.vhost, "name", "messages")
        self.assertIn(f"{BASE_QUEUE}.dlq\t0", out)
        prog.send_keys("q")
        self.assert_clean_exit(prog)


def memory_kib(pid, field):
    """VmRSS or VmHWM of a process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


MIB = 1024


class AmqpLargeDeliveryTests(AmqpCase):
    def test_a_100_mib_delivery_is_rejected_without_holding_memory(self):
        prog = self.start()
        self.wait_consuming(BASE_QUEUE)
        pid = prog.pid
        baseline = memory_kib(pid, "VmRSS")
        offset = h.log_offset()
        # A valid alert, made 100 MiB long by a key the reader ignores.
        alert = fixture("evaluated_hod_break.json").rstrip()
        assert alert.endswith("}")
        pad = 100 * 1024 * 1024 - len(alert) - len(',"padding":""')
        body = self.work.write("big.json", alert[:-1] + ',"padding":"' + "x" * pad + '"}')
        size = os.path.getsize(body)
        with open(body, "rb") as f:
            subprocess.run(["amqp-publish", "--url", self.url, "-e", EXCHANGE, "-r", ""],
                           stdin=f, check=True, timeout=120)
        os.unlink(body)
        self.publish(fixture("evaluated_lod_break.json"))
        screen = prog.wait_screen(lambda s: "KLRA" in h.row_symbols(s), timeout=60)
        settled = h.wait_until(lambda: memory_kib(pid, "VmRSS") <= baseline + 32 * MIB, 10, 0.5)
        rss, peak = memory_kib(pid, "VmRSS"), memory_kib(pid, "VmHWM")
        print(f"\n100 MiB delivery: RSS {baseline // MIB} MiB before, peak {peak // MIB} MiB, "
              f"{rss // MIB} MiB after", flush=True)
        self.assertEqual(h.row_symbols(screen), ["KLRA"], screen)  # the large one gave no row
        self.assertTrue(settled, f"RSS {rss} KiB, {baseline} KiB before")
        self.assertLess(peak - baseline, 64 * MIB, f"peak {peak} KiB, {baseline} KiB before")
        lines = [l for l in h.log_lines_since(offset) if "Rejected oversized delivery" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(f"Rejected oversized delivery: {size} bytes (limit 16777216 bytes)", lines[0])
        dlq = self.wait_messages(f"{BASE_QUEUE}.dlq", 1)
        self.assertIn(f"{BASE_QUEUE}.dlq\t1", dlq)
        prog.send_keys("q")
        self.assert_clean_exit(prog)

    def test_ten_deliveries_of_tiny_values_at_prefetch_10_are_refused_within_the_bound(self):
        cfg = h.config_text(display={"min_tier": "C", "display_mode": "compact"},
                            rabbitmq={"url": self.url, "prefetch_count": 10})
        prog = self.program([], config=cfg, env=h.NO_QUARANTINE)
        self.wait_consuming(BASE_QUEUE)
        pid = prog.pid
        baseline = memory_kib(pid, "VmHWM")
        offset = h.log_offset()
        # A valid alert with 16 MiB of zeros under a key the reader ignores: a tree of
        # millions of values, refused at the bound on values.
        alert = fixture("evaluated_hod_break.json").rstrip()
        room = 16 * 1024 * 1024 - len(alert) - 64
        body = self.work.write("zeros.json",
                               alert[:-1] + ',"pad":[' + ",".join(["0"] * (room // 2)) + "]}")
        publishers = []
        for _ in range(10):
            with open(body, "rb") as f:
                publishers.append(subprocess.Popen(
                    ["amqp-publish", "--url", self.url, "-e", EXCHANGE, "-r", ""], stdin=f))
        for publisher in publishers:
            self.assertEqual(publisher.wait(120), 0)
        self.publish(fixture("evaluated_lod_break.json"))
        screen = prog.wait_screen(lambda s: "KLRA" in h.row_symbols(s), timeout=60)
        time.sleep(0.5)
        peak = memory_kib(pid, "VmHWM")
        print(f"\nten 16 MiB deliveries of zeros at prefetch 10: peak {peak // MIB} MiB "
              f"({baseline // MIB} MiB before)", flush=True)
        self.assertLessEqual(peak - baseline if h.sanitized(pid) else peak, 200 * MIB)
        self.assertEqual(h.row_symbols(screen), ["KLRA"], screen)
        lines = [l for l in h.log_lines_since(offset) if "Failed to parse evaluated alert" in l]
        self.assertEqual(len(lines), 10, lines)
        self.assertIn("more than 100000 values in one document", lines[0])
        dlq = self.wait_messages(f"{BASE_QUEUE}.dlq", 10)
        self.assertIn(f"{BASE_QUEUE}.dlq\t10", dlq)
        prog.send_keys("q")
        self.assert_clean_exit(prog)


class AmqpSetupFailureTests(AmqpCase):
    def test_failed_queue_setup_is_reported_after_the_terminal_is_restored(self):
        cfg = h.config_text(rabbitmq={"url": self.url, "alerts_exchange": "not.a.known.exchange"})
        prog = self.program([], config=cfg)
        self.assert_clean_exit(prog, status=1)
        err = prog.stderr()
        stopped = err.find("Tallyglass stopped")
        report = err.find("Error: Failed to setup fanout consumer queue")
        self.assertGreaterEqual(stopped, 0, err)
        self.assertGreater(report, stopped, err)
        self.assertIn("Caused by:", err[report:])


class BrokerUnreachableTests(h.Case):
    def test_unreachable_broker_fails_the_start_without_the_password(self):
        with_socket_free = "amqp://guest:s3cr3tpw@127.0.0.1:1/%2f"
        status, out, err = self.run_direct(["--rabbitmq-url", with_socket_free],
                                           config=h.config_text())
        self.assertEqual(status, 1, err)
        self.assertIn("Connection: RabbitMQ (amqp://guest@127.0.0.1:1/%2f)", err)
        report = err[err.index("Error: "):]
        self.assertTrue(report.startswith("Error: Failed to create alert consumer\n\nCaused by:\n"),
                        report)
        self.assertIn("Failed to create RabbitMQ pool", report)
        self.assertNotIn("s3cr3tpw", out + err)


class StallingBrokerTests(h.Case):
    """A broker that takes the connection and then never answers: stopping is never held up."""

    def stall_then_stop(self, step, stop):
        broker = self.started(StallingBroker(step))
        prog = self.program([], config=h.config_text(rabbitmq={"url": broker.url}))
        self.assertTrue(broker.reached.wait(h.WAIT), "the program never reached the stall")
        stop(prog)
        self.assert_clean_exit(prog, timeout=10)
        self.assertIn("Tallyglass stopped", prog.stderr())
        return prog

    def test_ctrl_c_while_the_connection_opens(self):
        self.stall_then_stop("connection.open", lambda prog: prog.signal(signal.SIGINT))

    def test_ctrl_c_while_a_channel_opens(self):
        self.stall_then_stop("channel.open", lambda prog: prog.signal(signal.SIGINT))

    def test_q_while_the_queue_is_set_up(self):
        def quit_from_the_box(prog):
            self.assertTrue(prog.wait_screen(h.has_legend), prog.screen())
            prog.send_keys("q")
        self.stall_then_stop("after channel.open", quit_from_the_box)


if __name__ == "__main__":
    unittest.main()
