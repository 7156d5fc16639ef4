"""The alert box against hostile texts, narrow terminals, outputs that take nothing and rows far
larger than what is drawn: the real program against ws_test_server, in a tmux pane.

Set TALLYGLASS_VIEW_FIGURES=1 to print the measured figures.
"""

import json
import os
import re
import shlex
import signal
import time
import unittest

import feeds
import tgharness as h

FIGURES = os.environ.get("TALLYGLASS_VIEW_FIGURES") == "1"
TOP_BORDER = "┌─ ALERTS "
STAND_IN = "\ufffd"
MIB = 1024 * 1024


def figure(text):
    if FIGURES:
        print(f"\n  figure: {text}", flush=True)


def proc_status(pid):
    """VmRSS and VmHWM of a process, in bytes."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def file_flags(pid, fd):
    """The file status flags of a process's descriptor (octal text of /proc/PID/fdinfo/FD)."""
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        for line in f:
            if line.startswith("flags:"):
                return line.split()[1]
    return None


class ViewProgram(h.Program):
    """The harness's program pane, with three additions: a tmux configuration of its own, the
    file status flags of the pane's terminal (as the shell holds it) saved before and after the
    run, and optionally standard output into a FIFO whose only reader never reads."""

    def __init__(self, work, args, tmux_conf=(), stdout_fifo=False, **kw):
        super().__init__(work, args, **kw)
        self.conf = work.write("tmux.conf", "".join(line + "\n" for line in tmux_conf))
        with open(self.script) as f:
            lines = f.read().splitlines()
        out = []
        for line in lines:
            if line == "stty -g > stty.before":
                out.append(line)
                out.append("grep flags /proc/$$/fdinfo/0 /proc/$$/fdinfo/1 /proc/$$/fdinfo/2 "
                           "> flags.before")
                if stdout_fifo:
                    # The reader holds the FIFO open and never reads it.
                    out.append("mkfifo out.fifo")
                    out.append("sleep 600 < out.fifo & echo $! > holder.pid")
            elif line.startswith("sh -c 'echo $$ > program.pid") and stdout_fifo:
                out.append(line + " > out.fifo")
            elif line == "stty -g > stty.after":
                out.append(line)
                out.append("grep flags /proc/$$/fdinfo/0 /proc/$$/fdinfo/1 /proc/$$/fdinfo/2 "
                           "> flags.after")
            else:
                out.append(line)
        work.write("run.sh", "\n".join(out) + "\n")

    def tmux(self, *args, check=True):
        import subprocess

        return subprocess.run(["tmux", "-L", self.socket, "-f", self.conf] + list(args),
                              check=check, capture_output=True, text=True, timeout=15)

    def history(self):
        """Every line the pane holds, its scrollback included."""
        return self.tmux("capture-pane", "-p", "-t", "main", "-S", "-", "-E", "-").stdout

    def query(self, fmt):
        return self.tmux("display-message", "-p", "-t", "main", fmt).stdout.strip()

    def flags_same(self):
        before, after = self.work.read("flags.before"), self.work.read("flags.after")
        return before is not None and before == after

    def close(self):
        holder = self.work.read("holder.pid")
        if holder and holder.strip():
            h.end_pid(int(holder), signal.SIGKILL)
        super().close()


class WsCase(h.Case):
    """A case against ws_test_server (named like the other modules' WebSocket base, which is how
    the suite finds the classes built on it)."""

    def serve(self, messages, mode="send", mode_args=()):
        files = feeds.write_messages(self.work, messages)
        return self.started(feeds.WsServer(self.work, [mode, *mode_args, *files]))

    def view_program(self, args, config=None, **kw):
        self.work.write("tallyglass.toml", config if config is not None else h.config_text())
        prog = ViewProgram(self.work, args, **kw)
        self.addCleanup(prog.close)
        return prog.start()

    def assert_restored(self, prog, status=0, timeout=h.WAIT):
        self.assert_clean_exit(prog, status, timeout)
        self.assertTrue(prog.flags_same(), (prog.work.read("flags.before"),
                                            prog.work.read("flags.after")))


# --- texts that would control the terminal ---------------------------------------------------

OSC_TITLE = "\x1b]0;owned\x07"
OSC_CLIPBOARD = "\x1b]52;c;b3duZWQ=\x07"
CLEAR_AND_MOVE = "\x1b[2J\x1b[1;1Hforged line"


class InjectionTests(WsCase):
    TMUX = ["set -g set-clipboard on", "set -g allow-rename on", "set -g monitor-bell on",
            "set -g bell-action any"]

    def run_injected(self, audio=False):
        symbol = "AB" + OSC_TITLE + "\x07\n"
        row = feeds.alert_row(
            symbol, tier="A", country="\x07\x07", float_display="1M\n\n",
            company_name="Evil" + CLEAR_AND_MOVE, sector="Tech" + OSC_CLIPBOARD,
            industry="\u202eSoft", data_source="src\r\x1b[K", code="\x1b")
        news = json.loads(feeds.news_message(symbol, "News" + OSC_TITLE + "\n" + CLEAR_AND_MOVE,
                                             keywords=("k\x1b[31m", "\x07x")))
        messages = [feeds.alert_message(row), feeds.alert_message(dict(row, symbol="ZZZ")),
                    json.dumps(news)]
        server = self.serve(messages)
        prog = self.view_program(
            ["--websocket-url", server.url, "--standard"],
            config=h.config_text(display={"audio_alerts": audio, "update_interval_ms": 20}),
            tmux_conf=self.TMUX)
        return server, prog

    def test_controls_in_row_and_news_texts_never_reach_the_terminal(self):
        server, prog = self.run_injected()
        title = prog.query("#{pane_title}")
        screen = prog.wait_screen(lambda s: h.status_count(s) == 2 and ">> News" in s)
        self.assertEqual(h.status_count(screen), 2, screen)
        # A few more redraws, each of which would replay the texts.
        time.sleep(1.0)
        screen = prog.screen()
        history = prog.history()
        self.assertTrue(h.has_box(screen), screen)
        self.assertTrue(h.has_legend(screen), "the screen was cleared:\n" + screen)
        self.assertEqual(history.count(TOP_BORDER), 1, history)
        # Each control is one stand-in, counted as one character of the cell.
        self.assertIn(f"{STAND_IN} AB{STAND_IN}]0;owned{STAND_IN}{STAND_IN}{STAND_IN} ", screen)
        self.assertIn(f"Evil{STAND_IN}[2J{STAND_IN}[1;1Hforged line", screen)
        self.assertIn(f">> News{STAND_IN}]0;owned{STAND_IN}{STAND_IN}{STAND_IN}[2J", screen)
        self.assertIn(f"k{STAND_IN}[31m,{STAND_IN}x", screen)
        self.assertIn(f"{STAND_IN}{STAND_IN}        1M{STAND_IN}{STAND_IN}", screen)
        # The terminal's state is untouched: no title, no clipboard, no bell.
        self.assertEqual(prog.query("#{pane_title}"), title)
        self.assertNotIn("owned", prog.query("#{pane_title}"))
        self.assertEqual(prog.tmux("list-buffers").stdout, "")
        self.assertEqual(prog.query("#{window_bell_flag}"), "0")
        prog.send_keys("q")
        self.assert_restored(prog)

    def test_the_tier_a_bell_still_rings_with_sound_on(self):
        # The check of the test above can see a bell.
        server, prog = self.run_injected(audio=True)
        prog.wait_screen(lambda s: h.status_count(s) == 2)
        self.assertEqual(h.wait_until(lambda: prog.query("#{window_bell_flag}") == "1", 5), True)
        prog.send_keys("q")
        self.assert_restored(prog)


# --- narrow terminals and overflowing cells --------------------------------------------------


def widest_line(screen):
    return max((len(line.rstrip()) for line in screen.splitlines()), default=0)


class NarrowTests(WsCase):
    def run_rows(self, rows, width, display=None):
        server = self.serve([feeds.alert_message(r) for r in rows])
        prog = self.view_program(
            ["--websocket-url", server.url],
            config=h.config_text(display=dict({"update_interval_ms": 20}, **(display or {}))),
            width=width, height=50)
        return server, prog

    def assert_box_stays(self, prog, count, seconds=3.0):
        screen = prog.wait_screen(lambda s: h.status_count(s) == count)
        self.assertEqual(h.status_count(screen), count, screen)
        time.sleep(seconds)  # 150 redraws at the 20 ms tick
        history = prog.history()
        figure(f"{history.count(TOP_BORDER)} top borders in the pane after {seconds} s")
        self.assertEqual(history.count(TOP_BORDER), 1, history)
        return prog.screen()

    def test_80_columns_every_line_is_cut_and_the_box_stays(self):
        rows = [feeds.alert_row("AAPL"), feeds.alert_row("MSFT", tier="B")]
        server, prog = self.run_rows(rows, 80)
        screen = self.assert_box_stays(prog, 2)
        self.assertLessEqual(widest_line(screen), 80)
        # Each line shows its first 80 columns.
        top = [line for line in screen.splitlines() if line.startswith(TOP_BORDER)][0]
        self.assertEqual(top, TOP_BORDER + "─" * 70)
        self.assertIn("│ (14:30:00)  H MSFT  ", screen)
        prog.send_keys("q")
        self.assert_restored(prog)

    def test_overflowing_cells_on_a_wide_terminal(self):
        rows = [feeds.alert_row("ABCDEFGHI", price=1e15, volume_display="123456789M",
                                float_display="123456789.0B", ratio=5.5)]
        server, prog = self.run_rows(rows, 110, display={"display_mode": "standard"})
        screen = self.assert_box_stays(prog, 1)
        self.assertLessEqual(widest_line(screen), 110)
        self.assertIn("ABCDEFGHI $1000000000000000.00", screen)
        # A wrapped row line would push its company line down over the next line of the box.
        self.assertEqual(screen.count("ABCDEFGHI Holdings Inc"), 1, screen)
        prog.send_keys("q")
        self.assert_restored(prog)

    def test_the_width_is_read_again_after_a_resize(self):
        server, prog = self.run_rows([feeds.alert_row("AAPL")], 80)
        prog.wait_screen(lambda s: h.status_count(s) == 1)
        prog.tmux("resize-window", "-t", "main", "-x", "130")
        screen = prog.wait_screen(lambda s: TOP_BORDER + "─" * 91 + "┐" in s)
        self.assertIn(TOP_BORDER + "─" * 91 + "┐", screen)
        prog.send_keys("q")
        self.assert_restored(prog)


# --- an output that takes nothing ------------------------------------------------------------


class BlockedOutputTests(WsCase):
    def start_blocked(self):
        server = self.serve([feeds.alert_message(feeds.alert_row("AAPL"))])
        prog = self.view_program(
            ["--websocket-url", server.url],
            config=h.config_text(display={"update_interval_ms": 1}), stdout_fifo=True)
        pid = prog.pid
        self.assertIsNotNone(pid)
        # At 1000 frames a second the pipe is full long before this.
        time.sleep(1.5)
        self.assertTrue(h.pid_alive(pid))
        return server, prog, pid

    def assert_ends_within(self, pid, seconds):
        started = time.monotonic()
        ended = h.wait_until(lambda: not h.pid_alive(pid), seconds, 0.02)
        figure(f"ended {time.monotonic() - started:.2f} s after the quit")
        self.assertTrue(ended, "still running after the quit")

    def test_q_quits_while_nobody_reads_the_output(self):
        server, prog, pid = self.start_blocked()
        prog.send_keys("q")
        self.assert_ends_within(pid, 2.0)
        self.assert_restored(prog)
        self.assertTrue(h.said_stopped(prog.stderr()), prog.stderr())

    def test_sigint_quits_while_nobody_reads_the_output(self):
        server, prog, pid = self.start_blocked()
        os.kill(pid, signal.SIGINT)
        self.assert_ends_within(pid, 2.0)
        self.assert_restored(prog)

    def test_sigint_quits_while_the_terminal_is_stalled(self):
        # The terminal stops reading: its tmux server is stopped, so every write to the pane
        # finds the terminal's buffer full.
        server = self.serve([feeds.alert_message(feeds.alert_row("AAPL"))])
        prog = self.view_program(["--websocket-url", server.url],
                                 config=h.config_text(display={"update_interval_ms": 1}))
        pid = prog.pid
        prog.wait_screen(lambda s: h.status_count(s) == 1)
        os.kill(prog.server_pid, signal.SIGSTOP)
        try:
            time.sleep(1.5)
            self.assertTrue(h.pid_alive(pid))
            os.kill(pid, signal.SIGINT)
            self.assert_ends_within(pid, 2.0)
        finally:
            os.kill(prog.server_pid, signal.SIGCONT)
        self.assert_restored(prog)


# --- rows far larger than what is drawn ------------------------------------------------------


class MemoryTests(WsCase):
    ENV = h.NO_QUARANTINE
    BOUND = 64 * MIB
    _idle = None
    _idle_peak = None

    def setUp(self):
        super().setUp()
        if MemoryTests._idle is None:
            MemoryTests._idle, MemoryTests._idle_peak = self.idle_rss()

    def idle_rss(self):
        """The program's resident set and its peak with one ordinary row: the baselines of these
        runs."""
        work = h.Workdir()
        self.addCleanup(work.remove)
        files = feeds.write_messages(work, [feeds.alert_message(feeds.alert_row("IDLE"))])
        server = feeds.WsServer(work, ["send", *files])
        self.addCleanup(server.stop)
        work.write("tallyglass.toml", h.config_text())
        prog = ViewProgram(work, ["--websocket-url", server.url, "--standard"], env=self.ENV)
        self.addCleanup(prog.close)
        prog.start()
        prog.wait_screen(lambda s: h.status_count(s) == 1)
        time.sleep(0.5)
        status = proc_status(prog.pid)
        prog.send_keys("q")
        self.assert_restored(prog)
        return status["VmRSS"], status["VmHWM"]

    def measure(self, prog, done, what):
        pid = prog.pid
        screen = prog.wait_screen(done, timeout=120)
        self.assertTrue(done(screen), screen)
        time.sleep(0.5)
        status = proc_status(pid)
        idle = MemoryTests._idle
        figure(f"{what}: VmRSS {status['VmRSS'] / MIB:.1f} MiB, "
               f"VmHWM {status['VmHWM'] / MIB:.1f} MiB (one row: {idle / MIB:.1f} MiB)")
        # The goal is for the whole process; under the sanitizer, for what it adds to its own
        # baseline.
        held = status["VmRSS"] - idle if h.sanitized(pid) else status["VmRSS"]
        self.assertLessEqual(held, self.BOUND, status)
        return screen

    def test_rows_with_an_8_mib_company_name(self):
        big = feeds.alert_row("WIDE", company_name="N" * (8 * MIB))
        server = self.serve([feeds.alert_message(big)], mode="burst", mode_args=["100"])
        prog = self.view_program(["--websocket-url", server.url, "--standard"], env=self.ENV)
        screen = self.measure(prog, lambda s: h.status_count(s) == 100,
                              "100 rows with an 8 MiB company_name")
        # The company line still shows the name cut to its cell.
        self.assertIn("N" * 27 + "... | Technology/Software | polygon", screen)
        prog.send_keys("q")
        self.assert_restored(prog)

    def test_a_4_mib_headline_for_200_rows(self):
        row = feeds.alert_message(feeds.alert_row("MANY"))
        news = feeds.news_message("MANY", "H" * (4 * MIB), keywords=("k" * MIB, "deal"))
        server = self.serve([row] * 200 + [news])
        prog = self.view_program(["--websocket-url", server.url, "--standard"], env=self.ENV,
                                 config=h.config_text(display={"max_alerts": 1000}))
        screen = self.measure(
            prog, lambda s: h.status_count(s) == 200 and ">> " + "H" * 79 + "..." in s,
            "200 rows, then a 4 MiB headline")
        self.assertIn("k" * 9 + "...", screen)
        prog.send_keys("q")
        self.assert_restored(prog)

    def test_one_message_of_any_shape_peaks_within_the_bound(self):
        # Just under the 16 MiB message limit: tiny values (refused beyond the bound on values),
        # and large texts and lists under keys a row or a news context reads.
        room = 16 * MIB - 4096

        def row(key, value_text):
            text = feeds.alert_message(feeds.alert_row("HUGE"))
            return text[:-2] + f', "{key}": ' + value_text + "}}"

        def units(unit):
            return "[" + ",".join([unit] * (room // (len(unit) + 1))) + "]"

        news = json.loads(feeds.news_message("HUGE"))
        # (Large ones: many small ones cost the sanitizer's allocator far more than the program.)
        news["data"]["keywords"] = ["k" * 8000] * (room // 8010)
        shapes = [
            ("zeros", row("pad", units("0")), False),
            ("nested arrays", row("pad", units("[0]")), False),
            ("empty objects", row("pad", units("{}")), False),
            ("a company name",
             feeds.alert_message(feeds.alert_row("HUGE", company_name="N" * room)), True),
            ("news keywords", json.dumps(news), False),
        ]
        for name, message, shown in shapes:
            with self.subTest(shape=name):
                self.work = h.Workdir()
                self.addCleanup(self.work.remove)
                self.assertLessEqual(len(message.encode()), 16 * MIB)
                server = self.serve([message, feeds.alert_message(feeds.alert_row("NEXT"))])
                prog = self.view_program(["--websocket-url", server.url, "--standard"],
                                         env=self.ENV)
                screen = prog.wait_screen(lambda s: "NEXT" in h.row_symbols(s), timeout=120)
                time.sleep(0.5)
                peak = proc_status(prog.pid)["VmHWM"]
                figure(f"one 16 MiB message of {name}: VmHWM {peak / MIB:.1f} MiB "
                       f"(one row: {MemoryTests._idle_peak / MIB:.1f} MiB)")
                held = peak - MemoryTests._idle_peak if h.sanitized(prog.pid) else peak
                self.assertLessEqual(held, self.BOUND)
                # Tiny values beyond the bound are refused; the rest is shown as it always was.
                self.assertEqual(h.row_symbols(screen), ["NEXT", "HUGE"] if shown else ["NEXT"],
                                 screen)
                prog.send_keys("q")
                self.assert_restored(prog)
                prog.close()
                server.stop()


if __name__ == "__main__":
    unittest.main()
