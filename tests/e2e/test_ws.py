"""The real program against ws_test_server, in a tmux pane."""

import calendar
import os
import re
import signal
import sys
import time
import unittest

import feeds
import tgharness as h

ROWS = [
    feeds.alert_row("AAPL", tier="A", price=187.5, move=2.25, ratio=3.25),
    feeds.alert_row("MSFT", tier="B", alert_type="lod_break", code="L", price=9.05, move=-1.5,
                    volume=250_000, volume_display="250K", ratio=1000.0, country=None,
                    float_display=None),
    feeds.alert_row("TSLA", tier="C", alert_type="squeeze", code="S", price=100000.0, move=0.0,
                    ratio=999.94),
]


class WsCase(h.Case):
    def serve(self, messages, mode="send", mode_args=(), extra=(), tls=False):
        files = feeds.write_messages(self.work, messages)
        return self.started(feeds.WsServer(self.work, [mode, *mode_args, *files], extra, tls))

    def run_with_rows(self, args=(), display=None, env=None):
        server = self.serve([feeds.alert_message(r) for r in ROWS])
        prog = self.program(["--websocket-url", server.url, *args],
                            config=h.config_text(display=display), env=env)
        return server, prog

    def quit_with(self, *keys):
        server, prog = self.run_with_rows()
        screen = prog.wait_screen(lambda s: h.status_count(s) == 3)
        self.assertEqual(h.status_count(screen), 3, screen)
        prog.send_keys(*keys)
        self.assert_clean_exit(prog)
        self.assertTrue(h.said_stopped(prog.stderr()), prog.stderr())
        # The server saw our close frame, without a code.
        closes = h.wait_until(lambda: server.events("close"), 10)
        self.assertTrue(closes, server.records())
        self.assertEqual(closes[0].get("code"), 0)
        return server, prog


class ScreenTests(WsCase):
    def test_legend_box_and_rows_newest_first(self):
        log_at = h.log_offset()
        server, prog = self.run_with_rows()
        screen = prog.wait_screen(lambda s: h.status_count(s) == 3)
        self.assertTrue(h.has_legend(screen), screen)
        self.assertTrue(h.has_box(screen), screen)
        self.assertIn("Starting Tallyglass", screen)
        self.assertIn("Config: tallyglass.toml", screen)
        self.assertIn(f"Connection: WebSocket ({server.url})", screen)
        self.assertEqual(h.drawn_rows(screen),
                         [feeds.expected_row_text(r).rstrip() for r in reversed(ROWS)])
        self.assertIn(" - 3 alerts (standard) - v0.9.179 (539a1599) - q ", screen)
        # Standard mode: the company line under each row.
        self.assertIn("AAPL Holdings Inc | Technology/Software | polygon", screen)
        prog.send_keys("q")
        self.assert_clean_exit(prog)
        lines = h.log_lines_since(log_at)
        self.assertTrue(any("Using WebSocket consumer" in line for line in lines), lines)

    def test_tier_filter_and_compact_mode(self):
        server, prog = self.run_with_rows(args=["-t", "b"], display={"display_mode": "compact"})
        screen = prog.wait_screen(lambda s: h.status_count(s) == 2)
        self.assertEqual(h.status_count(screen), 2, screen)
        self.assertEqual(h.row_symbols(screen), ["MSFT", "AAPL"])
        self.assertIn("alerts (compact)", screen)
        self.assertNotIn("Holdings Inc", screen)
        prog.send_keys("q")
        self.assert_clean_exit(prog)

    def test_news_line_and_keywords(self):
        messages = [feeds.alert_message(ROWS[0]),
                    feeds.news_message("AAPL", "Apple agrees to buy a small company",
                                       keywords=("merger", "deal")),
                    feeds.alert_message(ROWS[1]),
                    feeds.news_message("MSFT", None, keywords=("fda",), sentiment=-0.9),
                    feeds.news_message("TSLA", "No breaking news here", breaking=False)]
        server = self.serve(messages)
        prog = self.program(["--websocket-url", server.url, "--standard"])
        screen = prog.wait_screen(lambda s: "Breaking news available" in s)
        self.assertIn(">> Apple agrees to buy a small company", screen)
        self.assertIn(">> Breaking news available", screen)
        self.assertNotIn("No breaking news here", screen)
        rows = h.drawn_rows(screen)
        self.assertEqual(rows[0], feeds.expected_row_text(ROWS[1], "fda").rstrip())
        self.assertEqual(rows[1], feeds.expected_row_text(ROWS[0], "merger,deal").rstrip())
        prog.send_keys("Q")
        self.assert_clean_exit(prog)

    def test_api_key_reaches_the_server_encoded_and_is_never_shown(self):
        log_at = h.log_offset()
        key = "s3cr&t key/+"
        server = self.serve([feeds.alert_message(ROWS[0])])
        prog = self.program(["--websocket-url", server.url + "?v=1"], env={"API_KEY": key})
        screen = prog.wait_screen(lambda s: h.status_count(s) == 1)
        self.assertIn(f"Connection: WebSocket ({server.url} (with auth))", screen)
        opens = server.events("open")
        self.assertTrue(opens, server.records())
        self.assertEqual(opens[0]["data"], "/api/ws/alerts?v=1&api_key=s3cr%26t%20key%2F%2B")
        prog.send_keys("q")
        self.assert_clean_exit(prog)
        self.assertNotIn("s3cr", prog.screen())
        self.assertNotIn("s3cr", prog.stderr())
        self.assertFalse([line for line in h.log_lines_since(log_at) if "s3cr" in line])


class QuitTests(WsCase):
    def test_q(self):
        self.quit_with("q")

    def test_shift_q(self):
        self.quit_with("Q")

    def test_esc(self):
        self.quit_with("Escape")

    def test_ctrl_c_is_a_key(self):
        self.quit_with("C-c")

    def test_other_keys_do_nothing(self):
        server, prog = self.run_with_rows()
        prog.wait_screen(lambda s: h.status_count(s) == 3)
        prog.send_keys("c", "x", "Up", "F5", "Enter")
        # None of these quits: the program is still running a moment later.
        self.assertIsNone(prog.wait_exit(1.5))
        prog.send_keys("q")
        self.assert_clean_exit(prog)

    def test_interrupt_signal_from_outside(self):
        server, prog = self.run_with_rows()
        prog.wait_screen(lambda s: h.status_count(s) == 3)
        prog.signal(signal.SIGINT)
        prog.signal(signal.SIGINT)  # a second signal has no effect
        self.assert_clean_exit(prog)
        self.assertTrue(h.said_stopped(prog.stderr()), prog.stderr())
        # The consumer ended by closing the connection.
        self.assertTrue(h.wait_until(lambda: server.events("close"), 10), server.records())

    def test_sigterm_restores_the_terminal(self):
        server, prog = self.run_with_rows()
        prog.wait_screen(lambda s: h.status_count(s) == 3)
        prog.signal(signal.SIGTERM)
        self.assert_clean_exit(prog, status=128 + signal.SIGTERM)


class ReconnectTests(WsCase):
    def test_server_close_leads_to_a_reconnect(self):
        server = self.serve([feeds.alert_message(ROWS[0])], mode="close-after", mode_args=["1"])
        prog = self.program(["--websocket-url", server.url])
        # One row per connection: the second arrives after the pause and a new connection.
        screen = prog.wait_screen(lambda s: h.status_count(s) == 2, timeout=30)
        self.assertEqual(h.status_count(screen), 2, screen)
        self.assertGreaterEqual(len(server.events("open")), 2, server.records())
        prog.send_keys("q")
        self.assert_clean_exit(prog)

    def test_unreachable_server_keeps_running_until_quit(self):
        # A port nobody listens on: connection failures are retried, never fatal.
        prog = self.program(["--websocket-url", "ws://127.0.0.1:9/"])
        screen = prog.wait_screen(h.has_box)
        self.assertTrue(h.has_box(screen), screen)
        self.assertIsNone(prog.wait_exit(1.0))
        prog.send_keys("q")
        self.assert_clean_exit(prog)


def log_bytes_since(offset):
    """The raw lines (split at newlines only) appended to the shared log after byte `offset`."""
    try:
        with open(h.LOG_PATH, "rb") as f:
            f.seek(offset)
            return f.read().split(b"\n")
    except OSError:
        return []


LINE_START = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) ")


def log_time(line):
    """The time of a log line, in seconds since the epoch."""
    stamp = line[:26].decode()
    return calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + float(stamp[19:26])


def figure(text):
    """A measured figure, shown when the test runs on its own."""
    print(f"\n  measured: {text}", file=sys.stderr)


class HostileServerTests(WsCase):
    def test_forged_lines_and_controls_stay_inside_their_own_line(self):
        log_at = h.log_offset()
        forged = "\n2026-01-01T00:00:00.000000Z ERROR forged-message\x1b[2J\r\x07"
        server = self.serve([forged, "y" * 3000, feeds.alert_message(ROWS[0])],
                            mode="close-after", mode_args=["3"],
                            extra=["--close-reason", "bye\x1b[31m\r\nforged-close"])
        prog = self.program(["--websocket-url", server.url])
        prog.wait_screen(lambda s: h.status_count(s) == 1)
        h.wait_until(lambda: any(b"forged-close" in line for line in log_bytes_since(log_at)),
                     10)
        prog.send_keys("q")
        self.assert_clean_exit(prog)
        lines = log_bytes_since(log_at)
        ours = [line for line in lines if b"forged" in line]
        self.assertEqual(len(ours), 2, lines)
        for line in ours:
            self.assertRegex(line, LINE_START)
            self.assertNotIn(b"\x1b", line)
            self.assertNotIn(b"\r", line)
            self.assertNotIn(b"\x07", line)
        self.assertFalse([line for line in lines if line.startswith(b"2026-01-01T00:00:00")])
        message, close = ours
        self.assertIn(b" WARN Failed to parse WebSocket message: ", message)
        self.assertIn(b" - \\n2026-01-01T00:00:00.000000Z ERROR forged-message\\u{1b}[2J\\r\\u{7}",
                      message)
        self.assertIn(b'received Close frame from server: code 1000, reason "bye\\u{1b}[31m\\r'
                      b'\\nforged-close"', close)
        # A long text is cut in its line, which says how long the whole text was.
        long_lines = [line for line in lines if b"yyyy" in line]
        self.assertEqual(len(long_lines), 1, long_lines)
        self.assertIn("… (3000 bytes)".encode(), long_lines[0])
        self.assertLess(len(long_lines[0]), 1400)

    def test_flood_of_undecodable_messages_is_throttled_in_the_log(self):
        server = self.serve(["x"], mode="flood")
        log_at = h.log_offset()
        prog = self.program(["--websocket-url", server.url])
        prog.wait_screen(h.has_box)
        h.wait_until(lambda: any(b"Failed to parse WebSocket message" in line
                                 for line in log_bytes_since(log_at)), 10)
        time.sleep(10)
        lines = log_bytes_since(log_at)
        grown = h.log_offset() - log_at
        ours = sum(len(line) + 1 for line in lines
                   if b"WebSocket" in line or b"Suppressed" in line)
        started = time.monotonic()
        prog.send_keys("q")
        status = prog.wait_exit(10)
        took = time.monotonic() - started
        figure(f"log grew {grown} bytes in 10 s of flooding ({ours} bytes of WebSocket lines); "
               f"q to exit {took:.2f} s")
        self.assertEqual(status, 0)
        self.assertLessEqual(ours, 1 << 20)
        self.assertLess(took, 2.0)
        self.assertTrue([line for line in lines if b"Suppressed " in line], lines[-5:])

    def test_quitting_does_not_wait_for_the_servers_close_reply(self):
        server = self.serve([feeds.alert_message(r) for r in ROWS], mode="no-close-reply")
        prog = self.program(["--websocket-url", server.url])
        prog.wait_screen(lambda s: h.status_count(s) == 3)
        started = time.monotonic()
        prog.send_keys("q")
        status = prog.wait_exit(10)
        took = time.monotonic() - started
        figure(f"q to exit against a server that never answers the close: {took:.2f} s")
        self.assertEqual(status, 0)
        self.assertLess(took, 2.0)
        # Our close frame went out all the same.
        closes = h.wait_until(lambda: server.events("close"), 5)
        self.assertTrue(closes, server.records())
        self.assertEqual(closes[0].get("code"), 0)

    def test_close_frame_without_tcp_close_ends_the_connection_and_reconnects(self):
        log_at = h.log_offset()
        reason = f"held-{os.getpid()}-{time.monotonic_ns()}"
        server = self.serve([feeds.alert_message(ROWS[0])], mode="close-hold",
                            extra=["--close-reason", reason])
        prog = self.program(["--websocket-url", server.url])
        prog.wait_screen(lambda s: h.status_count(s) == 1)

        def received():
            return [line for line in log_bytes_since(log_at) if reason.encode() in line]

        self.assertTrue(h.wait_until(received, 10), log_bytes_since(log_at))
        # The connection ends after the close wait; the reconnect loop pauses and connects again.
        self.assertTrue(h.wait_until(lambda: len(server.events("open")) >= 2, 20),
                        server.records())
        reopened = time.time()
        figure(f"close frame to the end of the connection: about "
               f"{reopened - log_time(received()[0]) - 5:.1f} s (the pause of 5 s taken off)")
        prog.send_keys("q")
        self.assert_clean_exit(prog, timeout=5)
        self.assertTrue(h.said_stopped(prog.stderr()), prog.stderr())


# A server frame that breaks the protocol: the client closes with 1002, and whatever the server
# does next, the failure line names the violation and the reconnect follows. Rows: the frame, what
# the server does after it, over TLS, whether the server reads our close frame.
VIOLATIONS = [("long-ping", "hold", False, True),
              ("fragmented-ping", "hold", False, True),
              ("masked", "hold", False, True),
              ("masked", "answer-close", False, True),
              ("masked", "answer-close", True, True),
              ("long-ping", "answer-close", True, True),
              ("masked", "drop", False, False),
              ("masked", "drop", True, False),
              ("masked", "reset", False, True),
              ("masked", "reset", True, True),
              ("masked", "close-first", False, False),
              ("masked", "close-first", True, False)]
VIOLATION_CAUSES = {"long-ping": "The WebSocket control frame size was invalid",
                    "fragmented-ping": "The WebSocket control frame was fragmented",
                    "masked": "The WebSocket frame was masked"}


def check_violations(case, tls):
    for kind, then, over_tls, reads_close in VIOLATIONS:
        if over_tls != tls:
            continue
        with case.subTest(violation=kind, then=then):
            case.work = h.Workdir()
            case.addCleanup(case.work.remove)
            log_at = h.log_offset()
            server = case.serve([feeds.alert_message(ROWS[0])], mode="violate", mode_args=[kind],
                                extra=["--then", then], tls=tls)
            env = {"SSL_CERT_FILE": server.ca} if tls else None
            prog = case.program(["--websocket-url", server.url], env=env)
            case.assertTrue(h.wait_until(lambda: server.events("open"), 10), server.records())
            opened = time.time()
            wanted = f"ERROR WebSocket error: WebSocket receive error: {VIOLATION_CAUSES[kind]}"

            def failed():
                return [line for line in log_bytes_since(log_at) if wanted.encode() in line]

            # Whatever the close that follows meets (a TLS shutdown error, a reset, a closed
            # socket) is not the cause; a server that never ends TCP is dropped after the close
            # wait (3 s), long before the idle timeout would (60 s).
            case.assertTrue(h.wait_until(failed, 10), log_bytes_since(log_at)[-10:])
            if reads_close:
                closes = h.wait_until(lambda: server.events("close"), 5)
                case.assertEqual([c.get("code") for c in (closes or [])[:1]], [1002],
                                 server.records())
            case.assertTrue(h.wait_until(lambda: len(server.events("open")) >= 2, 15),
                            server.records())
            figure(f"{kind}, then {then}{' over TLS' if tls else ''}: connected to the failure "
                   f"line {log_time(failed()[0]) - opened:.1f} s")
            prog.send_keys("q")
            case.assert_clean_exit(prog, timeout=5)
            prog.close()


# One class, the rows one after another: the log is shared, and no other test logs these causes.
class ProtocolViolationTests(WsCase):
    def test_protocol_errors_end_the_connection_with_their_cause_and_reconnect(self):
        check_violations(self, tls=False)

    def test_protocol_errors_over_tls_end_the_connection_with_their_cause_and_reconnect(self):
        check_violations(self, tls=True)


class StartupTests(h.Case):
    def test_raw_mode_failure_is_reported(self):
        self.work.write("empty", "")
        prog = self.program(["--websocket-url", "ws://127.0.0.1:9/"], stdin=self.work.file("empty"))
        self.assert_clean_exit(prog, status=1)
        self.assertIn("Error: Failed to enable raw mode", prog.stderr())

    def test_interval_zero_fails_before_drawing(self):
        prog = self.program(["--websocket-url", "ws://127.0.0.1:9/"],
                            config=h.config_text(display={"update_interval_ms": 0}))
        self.assert_clean_exit(prog, status=1)
        err = prog.stderr()
        self.assertIn("Error: update_interval_ms must be greater than zero", err)
        self.assertNotIn("Starting Tallyglass", err)

    def test_missing_config(self):
        status, out, err = self.run_direct([])
        self.assertEqual(status, 1)
        self.assertTrue(err.startswith("Error: Failed to load config from tallyglass.toml\n"), err)
        self.assertIn("Caused by:", err)
        self.assertEqual(out, "")


class CommandLineTests(h.Case):
    def test_help(self):
        status, out, err = self.run_direct(["--help"], env={"API_KEY": "hidden-key-42",
                                                           "RABBITMQ_URL": "amqp://u:pw42@h/"})
        self.assertEqual(status, 0)
        self.assertIn("--websocket-url", out)
        self.assertNotIn("hidden-key-42", out + err)
        self.assertNotIn("pw42", out + err)

    def test_version(self):
        status, out, _ = self.run_direct(["--version"])
        self.assertEqual((status, out.strip()), (0, "tallyglass 0.9.179 (539a1599)"))

    def test_usage_error(self):
        for args in (["--bogus"], ["-n", "-3"], ["--lines", "x"], ["--standard=yes"]):
            with self.subTest(args=args):
                status, out, err = self.run_direct(args)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
