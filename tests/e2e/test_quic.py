"""The real program against quic_test_server, in a tmux pane."""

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

    def run_program(self, server, key="quic-key-1"):
        # The test CA only for this run (GnuTLS and OpenSSL both honour SSL_CERT_FILE here).
        return self.program(["--protocol", "quic", "--quic-url", server.url, "--api-key", key],
                            env={"SSL_CERT_FILE": server.ca})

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


if __name__ == "__main__":
    unittest.main()
