"""The real program against quic_test_server, in a tmux pane."""

import json
import os
import sys
import time
import unittest

import feeds
import tgharness as h

ROWS = [
    feeds.alert_row("NVDA", tier="A", price=120.5, move=3.1),
    feeds.alert_row("AMD", tier="B", alert_type="volume_acceleration", code="V", price=150.0,
                    move=-0.25),
]


class QuicCase(h.Case):
    def serve(self, messages, mode="send", mode_args=()):
        files = feeds.write_messages(self.work, messages)
        return self.started(feeds.QuicServer(self.work, [mode, *mode_args, *files]))

    def run_program(self, server, key="quic-key-1", env=None):
        # The test CA only for this run (GnuTLS and OpenSSL both honour SSL_CERT_FILE here).
        return self.program(["--protocol", "quic", "--quic-url", server.url, "--api-key", key],
                            env={"SSL_CERT_FILE": server.ca, **(env or {})})

    def closes(self, server):
        return [r for r in server.records() if r.get("event") == "close"]


class QuicScreenTests(QuicCase):
    def test_rows_on_screen_and_quit_closes_with_code_0_shutdown(self):
        log_at = h.log_offset()
        server = self.serve([feeds.alert_message(r) for r in ROWS])
        prog = self.run_program(server)
        screen = prog.wait_screen(lambda s: h.status_count(s) == 2)
        self.assertEqual(h.drawn_rows(screen),
                         [feeds.expected_row_text(r).rstrip() for r in reversed(ROWS)])
        self.assertIn(f"Connection: QUIC ({server.url}) (with auth)", screen)
        controls = [r["data"].rstrip("\n") for r in server.records() if r.get("event") == "control"]
        self.assertIn('{"action":"auth","api_key":"quic-key-1"}', controls)
        prog.send_keys("q")
        self.assert_clean_exit(prog)
        closes = h.wait_until(lambda: self.closes(server), 10)
        self.assertTrue(closes, server.records())
        self.assertEqual((closes[0].get("code"), closes[0].get("application"), closes[0]["data"]),
                         (0, True, "shutdown"))
        lines = h.log_lines_since(log_at)
        self.assertTrue(any(f"Using QUIC consumer ({server.url})" in line for line in lines))
        self.assertFalse([line for line in lines if "quic-key-1" in line])
        self.assertNotIn("quic-key-1", prog.stderr())


class QuicReconnectTests(QuicCase):
    def test_server_close_leads_to_a_reconnect(self):
        server = self.serve([feeds.alert_message(ROWS[0])], mode="close-after", mode_args=["1"])
        prog = self.run_program(server)
        screen = prog.wait_screen(lambda s: h.status_count(s) == 2, timeout=30)
        self.assertEqual(h.status_count(screen), 2, screen)
        opens = [r for r in server.records() if r.get("event") == "open"]
        self.assertGreaterEqual(len(opens), 2, server.records())
        prog.send_keys("Escape")
        self.assert_clean_exit(prog)


class QuicParallelTests(QuicCase):
    def test_large_messages_sent_at_once_on_many_streams_all_reach_the_screen(self):
        count = 24
        messages = []
        for i in range(count):
            text = feeds.alert_message(feeds.alert_row(f"P{i}", price=10.0 + i))
            messages.append(text + " " * (999_000 - len(text)))
        server = self.serve(messages, mode="parallel", mode_args=[str(count)])
        prog = self.run_program(server)
        screen = prog.wait_screen(lambda s: h.status_count(s) == count, timeout=60)
        self.assertEqual(h.status_count(screen), count, screen)
        opens = [r for r in server.records() if r.get("event") == "open"]
        self.assertEqual(len(opens), 1, server.records())
        prog.send_keys("q")
        self.assert_clean_exit(prog)


def status_kib(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM) in KiB, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class QuicMemoryTests(QuicCase):
    SECONDS = 15
    GOAL_KIB = 96 * 1024   # resident memory at any time, in a build without sanitizers
    IDLE_KIB = 12 * 1024   # what such a build holds idle; the flood may add the rest

    def start(self, messages, mode):
        server = self.serve(messages, mode=mode)
        env = {}
        if os.environ.get("ASAN_OPTIONS") is not None:
            # AddressSanitizer keeps freed blocks in a quarantine of 256 MiB by default; a small
            # one leaves the program's own memory to be measured.
            env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=16"
        prog = self.run_program(server, env=env)
        self.assertIsNotNone(prog.pid)
        authed = h.wait_until(
            lambda: [r for r in server.records() if r.get("event") == "control"], 20)
        self.assertTrue(authed, server.records())
        return server, prog

    def stop(self, server, prog):
        prog.send_keys("q")
        self.assert_clean_exit(prog)
        server.stop()
        records = server.records()
        # The next server of this test writes its port and records to the same files.
        for path in (server.port_file, server.record_file):
            os.unlink(path)
        return records

    def test_a_flood_of_tiny_messages_keeps_resident_memory_bounded(self):
        status = json.dumps({"type": "Status", "data": {"connected": True}})
        # The baseline of this run: the same program holding one connection, idle.
        server, prog = self.start([status], "send")
        time.sleep(3)
        idle = status_kib(prog.pid, "VmHWM")
        sanitized = h.sanitized(prog.pid)
        self.stop(server, prog)

        server, prog = self.start([status], "flood")
        samples = []
        for second in range(1, self.SECONDS + 1):
            time.sleep(1)
            samples.append((second, status_kib(prog.pid, "VmRSS"), status_kib(prog.pid, "VmHWM")))
        records = self.stop(server, prog)
        streams = next((r["count"] for r in records if r.get("event") == "streams"), 0)
        replaced = [r for r in records if r.get("event") == "close" and r["data"] == "reconnect"]
        # Growth per message over the last two thirds (the first third warms the allocator up).
        third = self.SECONDS // 3
        grown = (samples[-1][1] - samples[third - 1][1]) * 1024
        per_message = grown / max(1, streams * (self.SECONDS - third) // self.SECONDS)
        print(f"\nidle VmHWM {idle} KiB; {streams} messages in {self.SECONDS} s on "
              f"{len(replaced) + 1} connections; {per_message:.1f} bytes per message from "
              f"{third} s on; VmRSS/VmHWM KiB by second: {samples}", file=sys.stderr)

        self.assertTrue(all(rss is not None for _, rss, _ in samples), samples)
        peak = max(hwm for _, _, hwm in samples)
        self.assertLessEqual(peak - idle, self.GOAL_KIB - self.IDLE_KIB, samples)
        if not sanitized:
            self.assertLessEqual(peak, self.GOAL_KIB, samples)
        # The flood passed one connection's stream budget: connections were replaced (code 0).
        self.assertGreater(streams, 100_000)
        self.assertTrue(replaced, records[-5:])
        self.assertTrue(all(r.get("code") == 0 and r.get("application") for r in replaced))

if __name__ == "__main__":
    unittest.main()
