"""The process itself: signals and the terminal, job control, a terminal that goes away, the
log path on a shared machine, secrets in the argument list, bounded settings and the error
report on standard error."""

import fcntl
import os
import re
import resource
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest
import uuid

import feeds
import tgharness as h

UNREACHABLE = "ws://127.0.0.1:9/"
FFFD = "\ufffd"

# Runs as the session leader of a new pseudo-terminal (its standard streams): makes the terminal
# its controlling one, starts the program in a process group of its own in the foreground (as a
# job-control shell does, so the group is not orphaned and stop signals do stop it), and writes
# every stop, continue and the final status to a file, one line each.
RUNNER = r"""
import fcntl, os, signal, sys, termios
events, ignore_hup, argv = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
def note(text):
    with open(events, "a") as f:
        f.write(text + "\n")
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    for s in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)
    if ignore_hup:
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    os.execv(argv[0], argv)
try:
    os.setpgid(pid, pid)
except OSError:
    pass
note(f"pid {pid}")
while True:
    _, status = os.waitpid(pid, os.WUNTRACED | os.WCONTINUED)
    if os.WIFSTOPPED(status):
        note(f"stopped {os.WSTOPSIG(status)}")
    elif os.WIFCONTINUED(status):
        note("continued")
    elif os.WIFSIGNALED(status):
        note(f"signal {os.WTERMSIG(status)}")
        break
    else:
        note(f"exit {os.WEXITSTATUS(status)}")
        break
"""


def is_raw(attrs):
    lflag = attrs[3]
    return not lflag & (termios.ICANON | termios.ECHO | termios.ISIG)


class PtyProgram:
    """tallyglass on a pseudo-terminal of its own, under RUNNER; the test holds the other side."""

    def __init__(self, work, args, ignore_hup=False):
        h.require_executable(h.BIN, "tallyglass")
        self.work = work
        self.events_path = work.file(f"events-{uuid.uuid4().hex[:8]}")
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
        self.before = termios.tcgetattr(self.slave)
        env = {k: v for k, v in os.environ.items()
               if k not in ("RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL",
                            "QUILLMERE_CONFIG")}
        env.update({"HOME": work.path, "TERM": "xterm-256color", "NO_COLOR": "1", "TZ": "UTC"})
        self.runner = subprocess.Popen(
            [sys.executable, "-c", RUNNER, self.events_path, "1" if ignore_hup else "0", h.BIN,
             *args],
            stdin=self.slave, stdout=self.slave, stderr=self.slave, cwd=work.path, env=env,
            start_new_session=True)
        self._output = bytearray()
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        # Never blocked inside read(): the master must really close when the test closes it.
        while not self._closing.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self._lock:
                self._output += chunk

    def output(self):
        with self._lock:
            return self._output.decode("utf-8", "replace")

    def forget_output(self):
        with self._lock:
            self._output.clear()

    def events(self):
        return self.work.read(os.path.basename(self.events_path), "").splitlines()

    @property
    def pid(self):
        line = h.wait_until(lambda: next((e for e in self.events() if e.startswith("pid ")), None),
                            10)
        return int(line.split()[1]) if line else None

    def wait_event(self, text, timeout=h.WAIT):
        return h.wait_until(lambda: text in self.events(), timeout)

    def final(self, timeout=h.WAIT):
        """'exit N' or 'signal N', or None at the timeout."""
        def last():
            ev = self.events()
            return ev[-1] if ev and ev[-1].split()[0] in ("exit", "signal") else None
        return h.wait_until(last, timeout)

    def settings(self):
        return termios.tcgetattr(self.slave)

    def type(self, text):
        os.write(self.master, text.encode())

    def hang_up(self):
        if self.master is not None:
            self._closing.set()
            self._reader.join(5)
            os.close(self.master)
            self.master = None

    def close(self):
        if self.slave is None:
            return
        pid_line = next((e for e in self.events() if e.startswith("pid ")), None)
        if pid_line:
            h.end_pid(int(pid_line.split()[1]), signal.SIGKILL)
        if self.runner.poll() is None:
            self.runner.kill()
        self.runner.wait(10)
        self.hang_up()
        os.close(self.slave)
        self.slave = None
        self._reader.join(5)


class FatalSignalTests(h.Case):
    """Each signal whose default action ends the program: the terminal is restored, then the
    signal takes that effect."""

    SIGNALS = ["SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM", "SIGPROF", "SIGXCPU",
               "SIGXFSZ", "SIGSYS", "SIGTRAP", "SIGRTMIN"]

    def setUp(self):
        super().setUp()
        # Signals that dump core leave no files behind (the tmux server and its panes inherit).
        saved = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, saved[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, saved)

    def test_terminal_restored_then_the_default_action(self):
        for name in self.SIGNALS:
            sig = getattr(signal, name)
            with self.subTest(signal=name):
                self.work = h.Workdir()
                self.addCleanup(self.work.remove)
                prog = self.program(["--websocket-url", UNREACHABLE])
                screen = prog.wait_screen(h.has_box)
                self.assertTrue(h.has_box(screen), screen)
                prog.signal(sig)
                self.assert_clean_exit(prog, status=128 + sig)
                prog.close()


class JobControlTests(h.Case):
    def start(self, **kw):
        # No tick within the test: only a redraw after the continue can draw the box again.
        self.work.write("tallyglass.toml", h.config_text(display={"update_interval_ms": 600000}))
        prog = PtyProgram(self.work, ["--websocket-url", UNREACHABLE], **kw)
        self.addCleanup(prog.close)
        ok = h.wait_until(lambda: h.has_box(prog.output()) and is_raw(prog.settings()))
        self.assertTrue(ok, prog.output())
        return prog

    def test_stop_signals_give_the_terminal_back_and_continue_raw_and_redrawn(self):
        for name in ("SIGTSTP", "SIGTTIN", "SIGTTOU"):
            sig = getattr(signal, name)
            with self.subTest(signal=name):
                prog = self.start()
                prog.forget_output()
                os.kill(prog.pid, sig)
                self.assertTrue(prog.wait_event(f"stopped {sig}"), prog.events())
                self.assertEqual(prog.settings(), prog.before)
                self.assertNotIn("ALERTS", prog.output())
                os.kill(prog.pid, signal.SIGCONT)
                self.assertTrue(prog.wait_event("continued"), prog.events())
                ok = h.wait_until(lambda: is_raw(prog.settings()) and "ALERTS" in prog.output())
                self.assertTrue(ok, (prog.settings(), prog.output()))
                prog.type("q")
                self.assertEqual(prog.final(), "exit 0", prog.events())
                self.assertEqual(prog.settings(), prog.before)
                prog.close()

    def test_a_closed_terminal_ends_the_run_in_order(self):
        # As under nohup: the hang-up signal is ignored, so only the lost keyboard can end it.
        prog = self.start(ignore_hup=True)
        prog.hang_up()
        self.assertEqual(prog.final(timeout=15), "exit 0", prog.events())


def namespace_available():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True, timeout=30)
    return probe.returncode == 0


def require_private_tmp():
    if not namespace_available():
        raise unittest.SkipTest("needs root and unshare for a private /tmp")
    h.require_executable(h.BIN, "tallyglass")


# Run as `sh PRIVATE_TMP WHAT PROGRAM ARGS...` under `unshare -m`: covers /tmp with a tmpfs of
# its own, puts a directory at the log path when WHAT is "dir" (logging off), then runs the
# program. The executable is held open before /tmp is covered: the build may live under /tmp.
PRIVATE_TMP = """
what=$1 program=$2
shift 2
exec 3< "$program"
mount -t tmpfs -o size=16m tmpfs /tmp
if [ "$what" = dir ]; then mkdir /tmp/tallyglass.log; fi
exec /proc/self/fd/3 "$@"
"""

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) ")


def run_in_private_tmp(work, prepare, streams, after=""):
    """The program without a terminal, in a mount namespace with a /tmp of its own; returns its
    exit status."""
    script = "\n".join([
        "set -e",
        f"exec 3< {shlex.quote(h.BIN)}",
        "mount -t tmpfs -o size=4m tmpfs /tmp",
        prepare,
        "set +e",
        f"timeout 30 /proc/self/fd/3 --websocket-url {UNREACHABLE} {streams}",
        "echo $? > status.txt",
        after,
    ])
    env = {k: v for k, v in os.environ.items()
           if k not in ("RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL",
                        "QUILLMERE_CONFIG")}
    env["NO_COLOR"] = "1"
    subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                   cwd=work.path, env=env, check=True, timeout=60, capture_output=True,
                   stdin=subprocess.DEVNULL)
    return int(work.read("status.txt").strip())


class LogPathTests(h.Case):
    """What stands at /tmp/tallyglass.log, in a mount namespace with a /tmp of its own, so the
    shared file is never touched. Without a terminal the run ends at raw mode, after the log
    was opened and the consumer's start was logged."""

    def setUp(self):
        super().setUp()
        require_private_tmp()
        self.work.write("tallyglass.toml", h.config_text())

    def run_in_private_tmp(self, prepare, after=""):
        status = run_in_private_tmp(self.work, prepare, "< /dev/null > out.txt 2> err.txt", after)
        self.assertEqual(status, 1, self.work.read("err.txt"))
        self.assertIn("Error: Failed to enable raw mode", self.work.read("err.txt"))

    def test_fifo_without_a_reader_does_not_hold_up_the_start(self):
        self.run_in_private_tmp("mkfifo -m 666 /tmp/tallyglass.log")

    def test_fifo_reader_receives_nothing(self):
        self.run_in_private_tmp(
            "mkfifo -m 666 /tmp/tallyglass.log\n"
            "cat /tmp/tallyglass.log > fifo.txt &\n"
            "reader=$!",
            # A reader still waiting for a writer is let go by one that writes nothing.
            "sleep 0.2\n"
            "kill -0 $reader 2>/dev/null && timeout 5 sh -c ': > /tmp/tallyglass.log'\n"
            "wait $reader")
        self.assertEqual(self.work.read("fifo.txt"), "")

    def test_another_users_file_is_left_alone(self):
        self.run_in_private_tmp(
            "touch /tmp/tallyglass.log\n"
            "chown 65534:65534 /tmp/tallyglass.log\n"
            "chmod 666 /tmp/tallyglass.log",
            "cat /tmp/tallyglass.log > theirs.txt")
        self.assertEqual(self.work.read("theirs.txt"), "")

    def test_own_file_is_appended_to(self):
        self.run_in_private_tmp("echo earlier > /tmp/tallyglass.log",
                                "cat /tmp/tallyglass.log > ours.txt")
        lines = self.work.read("ours.txt").splitlines()
        self.assertEqual(lines[0], "earlier")
        self.assertTrue(any(line.endswith("INFO Using WebSocket consumer") for line in lines),
                        lines)


class ClosedStandardStreamTests(h.Case):
    """Started with a standard stream closed, the program finds it on /dev/null: the log (or
    anything else it opens) never takes its number. Each run has a /tmp of its own."""

    def setUp(self):
        super().setUp()
        require_private_tmp()

    def assert_only_log_lines(self, log):
        self.assertTrue(log, "nothing was logged")
        for line in log.splitlines():
            self.assertRegex(line, LOG_LINE)
        self.assertNotIn("\x1b", log)

    def test_closed_standard_output_takes_the_frames_to_dev_null(self):
        for what in ("file", "dir"):
            with self.subTest(log_path=what):
                self.work = h.Workdir()
                self.addCleanup(self.work.remove)
                self.work.write("private-tmp.sh", PRIVATE_TMP)
                files = feeds.write_messages(self.work, [
                    feeds.alert_message(feeds.alert_row(f"S{i}")) for i in range(3)])
                server = self.started(feeds.WsServer(self.work, ["flood", *files]))
                prog = h.Program(self.work, ["--websocket-url", server.url])
                with open(prog.script) as f:
                    script = f.read()
                # The pane's shell runs the program through unshare and private-tmp.sh, with
                # standard output closed.
                line = "program.pid; exec \"$@\"' sh " + shlex.quote(h.BIN)
                self.assertIn(line, script)
                self.work.write("run.sh", script.replace(line, (
                    "program.pid; exec \"$@\" >&-' sh unshare -m --propagation private "
                    f"sh private-tmp.sh {what} {shlex.quote(h.BIN)}"), 1))
                self.work.write("tallyglass.toml", h.config_text())
                self.addCleanup(prog.close)
                prog.start()
                pid = prog.pid
                self.assertTrue(h.wait_until(lambda: server.events("open"), 10), server.records())
                time.sleep(1.5)  # alerts arrive and frames are drawn all the while
                fds = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)}
                self.assertEqual(fds[1], "/dev/null", fds)
                self.assertTrue(fds[0].startswith("/dev/pts/") and fds[2] == fds[0], fds)
                log_path = f"/proc/{pid}/root/tmp/tallyglass.log"
                if what == "file":
                    def read_log():
                        with open(log_path, encoding="utf-8", errors="replace") as f:
                            return f.read()
                    # The server records the upgrade before the program has read the answer
                    # and logged it.
                    h.wait_until(lambda: "WebSocket connected" in read_log(), 10)
                    log = read_log()
                    self.assert_only_log_lines(log)
                    self.assertIn("WebSocket connected", log)
                else:
                    self.assertTrue(os.path.isdir(log_path))
                self.assertTrue(h.has_legend(prog.screen()), prog.screen())
                prog.send_keys("q")
                self.assert_clean_exit(prog)
                self.assertTrue(h.said_stopped(prog.stderr()), prog.stderr())
                prog.close()

    def test_start_up_failure_with_a_closed_stream_leaves_the_log_to_log_lines(self):
        self.work.write("tallyglass.toml", h.config_text())
        # Without a terminal the start fails at raw mode, after the log was opened.
        cases = [("standard error", "< /dev/null > out.txt 2>&-", None),
                 ("standard input", "<&- > out.txt 2> err.txt", "Error: Failed to enable raw mode")]
        for stream, streams, report in cases:
            with self.subTest(closed=stream):
                status = run_in_private_tmp(self.work, "", streams,
                                            "cat /tmp/tallyglass.log > log.txt")
                self.assertEqual(status, 1)
                log = self.work.read("log.txt")
                self.assert_only_log_lines(log)
                self.assertIn("INFO Using WebSocket consumer", log)
                for text in ("Error:", "Caused by", "Alert Types:", "Starting Tallyglass"):
                    self.assertNotIn(text, log)
                if report:
                    self.assertIn(report, self.work.read("err.txt"))


class SecretArgumentTests(h.Case):
    def cmdline(self, pid):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode("utf-8", "replace").split("\0")

    def test_key_and_password_blanked_in_the_process_list(self):
        for form in ("separate", "joined"):
            with self.subTest(form=form):
                self.work = h.Workdir()
                self.addCleanup(self.work.remove)
                files = feeds.write_messages(
                    self.work, [feeds.alert_message(feeds.alert_row("AAPL"))])
                server = self.started(feeds.WsServer(self.work, ["send", *files]))
                key = "Sekr1t-k3y"
                key_args = ["--api-key", key] if form == "separate" else [f"--api-key={key}"]
                prog = self.program(["--websocket-url", server.url, *key_args,
                                     "--rabbitmq-url", "amqp://guest:hunter2@127.0.0.1:9/"])
                screen = prog.wait_screen(h.has_box)
                self.assertTrue(h.has_box(screen), screen)
                # The key was read before it was blanked: the server received it.
                opens = h.wait_until(lambda: server.events("open"), 10)
                self.assertTrue(opens, server.records())
                self.assertIn(f"api_key={key}", opens[0]["data"])
                args = self.cmdline(prog.pid)
                text = " ".join(args)
                self.assertNotIn("Sekr1t", text)
                self.assertNotIn("hunter2", text)
                self.assertIn("x" * len(key), text)
                self.assertIn("amqp://guest:xxxxxxx@127.0.0.1:9/", args)
                ps = subprocess.run(["ps", "-o", "args=", "-p", str(prog.pid)],
                                    capture_output=True, text=True, timeout=10).stdout
                self.assertNotIn("Sekr1t", ps)
                prog.send_keys("q")
                self.assert_clean_exit(prog)
                prog.close()

    def test_help_names_the_ways_to_keep_the_key_out(self):
        status, out, _ = self.run_direct(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("API_KEY or the config file keeps it out of the list altogether", out)


URL_REFUSED = ("the user information in the URL must percent-encode '/', '?', '#', '[' and ']' "
               "(and an '@' after the host must be written %40)")
URL_KINDS = {"ws": "WebSocket", "quic": "QUIC", "amqp": "RabbitMQ"}


def url_sources(kind, url, key):
    """(source, arguments, environment, configuration) giving the URL and the key one way each."""
    if kind == "ws":
        return [("option", ["--websocket-url", url, "--api-key", key], {}, h.config_text()),
                ("environment", [], {"WEBSOCKET_URL": url, "API_KEY": key}, h.config_text()),
                ("file", [], {}, h.config_text(connection={"websocket_url": url, "api_key": key}))]
    if kind == "quic":
        return [("option", ["--protocol", "quic", "--quic-url", url, "--api-key", key], {},
                 h.config_text()),
                ("environment", [], {"PROTOCOL": "quic", "QUIC_URL": url, "API_KEY": key},
                 h.config_text()),
                ("file", [], {}, h.config_text(connection={"protocol": "quic", "quic_url": url,
                                                           "api_key": key}))]
    return [("option", ["--rabbitmq-url", url], {}, h.config_text()),
            ("environment", [], {"RABBITMQ_URL": url}, h.config_text()),
            ("file", [], {}, h.config_text(rabbitmq={"url": url}))]


class UrlSecretTests(h.Case):
    """A password in a URL and the API key, whatever the URL's shape and wherever they come from,
    never reach the screen, standard error or the log."""

    def secrets(self):
        tag = uuid.uuid4().hex[:10]
        return f"Pw{tag}", f"Key{tag}"

    def assert_secrets_absent(self, texts, *secrets):
        for text in texts:
            for secret in secrets:
                self.assertNotIn(secret, text)

    def test_unencoded_user_information_is_refused_before_anything_is_used_or_shown(self):
        shapes = [("ws", "ws://bob:{pw}?x@127.0.0.1:9/api/ws/alerts"),
                  ("ws", "wss://bob:{pw}/x@127.0.0.1:9/api/ws/alerts?v=1"),
                  ("ws", "ws://bob:{pw}#x@127.0.0.1:9/api/ws/alerts"),
                  ("ws", "ws://user#x:{pw}@127.0.0.1:9/"),
                  ("ws", "ws://localhost?x:{pw}@127.0.0.1:9/"),
                  ("ws", "ws://to/{pw}@127.0.0.1:9/"),  # a token as the user name
                  ("quic", "quic://bob:{pw}/x@127.0.0.1:4433"),
                  ("quic", "quic://bob:{pw}?x@127.0.0.1:4433"),
                  ("quic", "quic://bob:{pw}#x@127.0.0.1:4433"),
                  ("quic", "quic://user?x:{pw}@127.0.0.1:4433"),
                  ("amqp", "amqp://guest:{pw}/x@127.0.0.1:9/%2f"),
                  ("amqp", "amqp://guest:{pw}?x@127.0.0.1:9/%2f"),
                  ("amqp", "amqp://team/alerts:{pw}@127.0.0.1:9/%2f"),
                  ("amqp", "amqp://[guest:{pw}@::1]:5672/")]
        for kind, shape in shapes:
            pw, key = self.secrets()
            url = shape.format(pw=pw)
            for source, args, env, config in url_sources(kind, url, key):
                with self.subTest(url=shape, source=source):
                    log_at = h.log_offset()
                    status, out, err = self.run_direct(args, env=env, config=config)
                    self.assertEqual(status, 1, err)
                    self.assertEqual(err, f"Error: Invalid {URL_KINDS[kind]} URL\n\nCaused by:\n"
                                          f"    {URL_REFUSED}\n")
                    self.assertEqual(out, "")
                    self.assert_secrets_absent([out, err, *h.log_lines_since(log_at)], pw, key)

    def test_a_control_character_in_a_url_is_refused(self):
        # Only the configuration file can hold a NUL; a C string would end there.
        pw, _ = self.secrets()
        url = f"amqp://bob:{pw}\\u0000@127.0.0.1:9/"  # the TOML escape
        config = h.config_text().replace("[display]", f'[rabbitmq]\nurl = "{url}"\n\n[display]')
        log_at = h.log_offset()
        status, out, err = self.run_direct([], config=config)
        self.assertEqual(status, 1, err)
        self.assertEqual(err, "Error: Invalid RabbitMQ URL\n\nCaused by:\n"
                              "    the URL must not hold control characters\n")
        self.assert_secrets_absent([out, err, *h.log_lines_since(log_at)], pw, "bob")

    def test_encoded_passwords_connect_and_stay_out_of_view(self):
        pw, key = self.secrets()
        encoded = "%2F%3F%23" + pw  # "/?#" and the rest
        messages = feeds.write_messages(self.work, [feeds.alert_message(feeds.alert_row("AAPL"))])
        ws = self.started(feeds.WsServer(self.work, ["send", *messages]))
        quic = self.started(feeds.QuicServer(self.work, ["send", *messages]))
        cases = [("ws", f"ws://bob:{encoded}@127.0.0.1:{ws.port}/api/ws/alerts",
                  f"Connection: WebSocket (ws://bob@127.0.0.1:{ws.port}/api/ws/alerts (with auth))"),
                 ("quic", f"quic://bob:{encoded}@127.0.0.1:{quic.port}",
                  f"Connection: QUIC (quic://bob@127.0.0.1:{quic.port}) (with auth)")]
        for kind, url, line in cases:
            for source, args, env, config in url_sources(kind, url, key):
                with self.subTest(kind=kind, source=source):
                    self.work = h.Workdir()  # a pane's files of its own
                    self.addCleanup(self.work.remove)
                    log_at = h.log_offset()
                    prog = self.program(args, config=config,
                                        env={**env, "SSL_CERT_FILE": quic.ca})
                    screen = prog.wait_screen(lambda s: h.status_count(s) == 1)
                    self.assertEqual(h.status_count(screen), 1, screen)
                    self.assertIn(line, screen)
                    prog.send_keys("q")
                    self.assert_clean_exit(prog)
                    self.assert_secrets_absent(
                        [prog.screen(), prog.stderr(), *h.log_lines_since(log_at)], pw, key)
                    prog.close()
        # The key reached both servers; the user information neither.
        opens = [r["data"] for r in ws.events("open")]
        self.assertEqual(opens, [f"/api/ws/alerts?api_key={key}"] * 3)
        controls = [r["data"] for r in quic.records() if r.get("event") == "control"]
        self.assertEqual(len(controls), 3, quic.records())
        self.assert_secrets_absent(opens + controls, pw, "bob")
        # A broker URL: the start fails at the unreachable port, the password unnamed.
        url = f"amqp://guest:{encoded}@127.0.0.1:1/%2f"
        for source, args, env, config in url_sources("amqp", url, key):
            with self.subTest(kind="amqp", source=source):
                log_at = h.log_offset()
                status, out, err = self.run_direct(args, env=env, config=config)
                self.assertEqual(status, 1, err)
                self.assertIn("Connection: RabbitMQ (amqp://guest@127.0.0.1:1/%2f)", err)
                self.assertIn("Failed to create RabbitMQ pool", err)
                self.assert_secrets_absent([out, err, *h.log_lines_since(log_at)], pw)


class BoundedSettingTests(h.Case):
    def test_display_lines_above_the_bound_are_refused(self):
        cases = [(["-n", "100000000"], None), (["--lines", "18446744073709551615"], None),
                 ([], h.config_text(display={"display_lines": 10001}))]
        for args, config in cases:
            with self.subTest(args=args, config=config is not None):
                status, out, err = self.run_direct(args, config=config or h.config_text())
                self.assertEqual(status, 1, err)
                self.assertEqual(err, "Error: display_lines must be at most 10000\n")
                self.assertEqual(out, "")

    def test_the_bound_itself_is_accepted(self):
        # Without a terminal the run goes on to the raw-mode failure.
        status, _, err = self.run_direct(["-n", "10000", "--websocket-url", UNREACHABLE],
                                         config=h.config_text())
        self.assertEqual(status, 1, err)
        self.assertIn("Error: Failed to enable raw mode", err)


class ErrorReportTests(h.Case):
    def test_a_broker_reply_text_reaches_standard_error_without_its_controls(self):
        base = os.environ.get("TALLYGLASS_AMQP_URL")
        if not base:
            raise unittest.SkipTest("TALLYGLASS_AMQP_URL is not set (scripts/broker start)")
        # The broker names the unknown virtual host in its reply: ESC [2J and a bell in it.
        url = base.rsplit("/", 1)[0] + "/%1b%5b2Jgone%07"
        status, out, err = self.run_direct(["--rabbitmq-url", url], config=h.config_text())
        self.assertEqual(status, 1, err)
        self.assertIn("Error: Failed to create alert consumer", err)
        self.assertIn(f"vhost {FFFD}[2Jgone{FFFD} not found", err)
        report = err[err.index("Error: "):]
        self.assertNotIn("\x1b", report)
        self.assertNotIn("\x07", report)


if __name__ == "__main__":
    unittest.main()
