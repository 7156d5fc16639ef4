"""Runs the real tallyglass executable in a private tmux server and watches its screen.

Every process started here is ended by its PID; every wait is bounded.
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

# The executable: TALLYGLASS_BIN (scripts/test sets it), else the one CMake built.
BIN = os.environ.get("TALLYGLASS_BIN") or os.environ.get("TALLYGLASS_BIN_DEFAULT", "")
# The sample servers' folder (<build>/bin).
BIN_DIR = os.environ.get("TALLYGLASS_BIN_DIR") or (os.path.dirname(BIN) if BIN else "")
SOURCE_DIR = os.environ.get(
    "TALLYGLASS_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
)
LOG_PATH = "/tmp/tallyglass.log"
SKIP = 77  # the CTest skip code

WAIT = 20.0  # default bound of a wait, seconds


def require_executable(path, what):
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{what} not built: {path!r}")


def wait_until(predicate, timeout=WAIT, interval=0.05):
    """Polls predicate until it returns a true value or the timeout ends; returns the value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0); look at its state.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def end_pid(pid, sig=signal.SIGTERM, grace=5.0):
    if pid is None or not pid_alive(pid):
        return
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return
    if not wait_until(lambda: not pid_alive(pid), grace):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_until(lambda: not pid_alive(pid), grace)


class Workdir:
    """A temporary HOME and working directory with its own tallyglass.toml."""

    def __init__(self, prefix="tg-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def write(self, name, text):
        full = os.path.join(self.path, name)
        with open(full, "w") as f:
            f.write(text)
        return full

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name, default=None):
        try:
            with open(self.file(name)) as f:
                return f.read()
        except OSError:
            return default

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def config_text(display=None, connection=None, rabbitmq=None):
    """A tallyglass.toml; each argument is a dict of keys for that section."""
    sections = {"agent": {"id": "e2e"}, "display": {"max_alerts": 100, "display_lines": 5}}
    sections["display"].update(display or {})
    if connection:
        sections["connection"] = connection
    if rabbitmq:
        sections["rabbitmq"] = rabbitmq
    out = []
    for name, keys in sections.items():
        out.append(f"[{name}]")
        for k, v in keys.items():
            out.append(f"{k} = {json.dumps(v) if not isinstance(v, bool) else str(v).lower()}")
        out.append("")
    return "\n".join(out)


class Program:
    """tallyglass in a tmux pane of a private tmux server.

    The pane runs a small shell script: it saves `stty -g`, runs the program (whose PID it
    writes down), saves the exit status and `stty -g` again, then waits so the screen can still
    be read.
    """

    def __init__(self, work, args, env=None, width=200, height=60, stdin=None):
        require_executable(BIN, "tallyglass")
        self.work = work
        self.socket = f"tg-{uuid.uuid4().hex[:12]}"
        self.server_pid = None
        self.pane_pid = None
        self._started = False
        env_all = {
            "HOME": work.path,
            "TERM": "xterm-256color",
            "NO_COLOR": "1",
            "TZ": "UTC",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SSL_CERT_FILE", "PATH"):
            if name in os.environ:
                env_all[name] = os.environ[name]
        env_all.update(env or {})
        lines = ["#!/bin/sh"]
        for name in ("RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL",
                     "QUILLMERE_CONFIG"):
            if name not in env_all:
                lines.append(f"unset {name}")
        for k, v in env_all.items():
            if v is None:
                lines.append(f"unset {k}")
            else:
                lines.append(f"export {k}={shlex.quote(v)}")
        redirect = f" < {shlex.quote(stdin)}" if stdin else ""
        cmd = " ".join(shlex.quote(a) for a in [BIN] + list(args))
        lines += [
            f"cd {shlex.quote(work.path)}",
            "stty -g > stty.before",
            # The inner shell writes its own PID and becomes the program.
            f"sh -c 'echo $$ > program.pid; exec \"$@\"' sh {cmd}{redirect}",
            "status=$?",
            "echo $status > status.txt",
            "stty -g > stty.after",
            "exec sleep 600",
        ]
        script = work.write("run.sh", "\n".join(lines) + "\n")
        self.width, self.height = width, height
        self.script = script

    def tmux(self, *args, check=True):
        return subprocess.run(
            ["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
            check=check,
            capture_output=True,
            text=True,
            timeout=15,
        )

    def start(self):
        self.tmux("new-session", "-d", "-s", "main", "-x", str(self.width), "-y",
                  str(self.height), "-c", self.work.path, f"sh {shlex.quote(self.script)}")
        self._started = True
        out = self.tmux("display-message", "-p", "-t", "main", "#{pid} #{pane_pid}").stdout.split()
        self.server_pid, self.pane_pid = int(out[0]), int(out[1])
        return self

    @property
    def pid(self):
        text = wait_until(lambda: self.work.read("program.pid"), 10)
        return int(text) if text else None

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "main", "-S", "0", "-E", "-").stdout

    def wait_screen(self, predicate, timeout=WAIT):
        """Waits until predicate(screen text) is true; returns the last screen."""
        last = [""]

        def check():
            last[0] = self.screen()
            return predicate(last[0])

        wait_until(check, timeout, 0.1)
        return last[0]

    def send_keys(self, *keys, literal=False):
        args = ["send-keys", "-t", "main"] + (["-l"] if literal else []) + list(keys)
        self.tmux(*args)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def status(self):
        text = self.work.read("status.txt")
        return int(text) if text and text.strip() else None

    def wait_exit(self, timeout=WAIT):
        """The program's exit status, or None when it is still running at the timeout."""
        done = wait_until(lambda: self.status() is not None and self.work.read("stty.after"),
                          timeout)
        return self.status() if done else None

    def stderr(self):
        """What the pane shows (standard error shares it), scrollback included, lines joined
        again where the pane wrapped them."""
        out = self.tmux("capture-pane", "-p", "-J", "-t", "main", "-S", "-", "-E", "-").stdout
        return out

    def stty_same(self):
        return self.work.read("stty.before") == self.work.read("stty.after")

    def close(self):
        if not self._started:
            return
        pid_text = self.work.read("program.pid")
        if pid_text:
            end_pid(int(pid_text), signal.SIGKILL)
        end_pid(self.pane_pid, signal.SIGKILL)
        end_pid(self.server_pid, signal.SIGTERM)
        self._started = False


# --- the alert box on screen ---------------------------------------------------------------

ROW_RE = re.compile(r"^│ \((\d\d:\d\d:\d\d)\)  (.) (.*)│\s*$")


def box_rows(screen):
    """The first line of every drawn alert row: (time, type letter, rest of the row text)."""
    rows = []
    for line in screen.splitlines():
        m = ROW_RE.match(line)
        if m:
            rows.append((m.group(1), m.group(2), m.group(3).rstrip()))
    return rows


def row_symbols(screen):
    return [rest.split()[0] for _, _, rest in box_rows(screen)]


def has_box(screen):
    return "┌─ ALERTS " in screen and "└" in screen and "alerts (" in screen


def status_count(screen):
    m = re.search(r" - (\d+) alerts \((compact|standard)\)", screen)
    return int(m.group(1)) if m else None


def said_stopped(screen):
    """The goodbye: an empty line, then "Tallyglass stopped" on a line of its own."""
    return re.search(r"\n[ ]*\nTallyglass stopped[ ]*\n", screen) is not None


def has_legend(screen):
    return "Alert Types:" in screen and "Quality Tiers:" in screen and "HOD Break" in screen


# --- background processes ------------------------------------------------------------------


class Background:
    """A helper process (a test server) ended by its PID."""

    def __init__(self, argv, cwd=None, env=None):
        self.argv = argv
        self.log = tempfile.NamedTemporaryFile(prefix="tg-bg-", suffix=".log", delete=False)
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def alive(self):
        return self.proc.poll() is None

    def output(self):
        with open(self.log.name) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()
        try:
            os.unlink(self.log.name)
        except OSError:
            pass


def read_port(path, timeout=WAIT):
    text = wait_until(lambda: (open(path).read().strip() if os.path.exists(path) else ""), timeout)
    if not text:
        raise AssertionError(f"no port written to {path}")
    return int(text)


def log_lines_since(offset):
    """Lines appended to the shared log file after byte `offset` (other tests may append too)."""
    try:
        with open(LOG_PATH, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return []


def log_offset():
    try:
        return os.path.getsize(LOG_PATH)
    except OSError:
        return 0


def sanitized(pid):
    """True when the process runs with the address sanitizer, whose own memory is large."""
    try:
        with open(f"/proc/{pid}/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


# For memory figures in a sanitized build: the sanitizer's allocator frees at once instead of
# holding freed memory in quarantine, so the resident set shows what the program keeps.
NO_QUARANTINE = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                         "quarantine_size_mb=0",
                                                         "thread_local_quarantine_size_kb=0"]))}


def make_certs(directory):
    """The test CA and server certificates (tests/certs/make-certs.sh)."""
    script = os.path.join(SOURCE_DIR, "tests", "certs", "make-certs.sh")
    subprocess.run(["bash", script, directory], check=True, capture_output=True, timeout=120)


def drawn_rows(screen):
    """Each drawn row's first line from its type letter on, without trailing spaces."""
    return [f"{letter} {rest}".rstrip() for _, letter, rest in box_rows(screen)]


class Case(unittest.TestCase):
    """A test with its own working directory; everything it starts is ended afterwards."""

    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)

    def started(self, thing):
        """Registers a started server or program for ending at cleanup; returns it."""
        self.addCleanup(thing.stop if hasattr(thing, "stop") else thing.close)
        return thing

    def program(self, args, config=None, env=None, **kw):
        self.work.write("tallyglass.toml", config if config is not None else config_text())
        prog = Program(self.work, args, env=env, **kw)
        self.addCleanup(prog.close)
        return prog.start()

    def assert_clean_exit(self, prog, status=0, timeout=WAIT):
        got = prog.wait_exit(timeout)
        self.assertEqual(got, status, f"exit status; stderr:\n{prog.stderr()}\nscreen:\n{prog.screen()}")
        self.assertTrue(prog.stty_same(), "terminal settings differ after the run")

    def run_direct(self, args, env=None, config=None, timeout=30):
        """Runs the program without a terminal; returns (status, stdout, stderr)."""
        require_executable(BIN, "tallyglass")
        if config is not None:
            self.work.write("tallyglass.toml", config)
        base = {k: v for k, v in os.environ.items()
                if k not in ("RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL",
                             "QUILLMERE_CONFIG")}
        base["HOME"] = self.work.path
        base.update(env or {})
        p = subprocess.run([BIN] + list(args), cwd=self.work.path, env=base, capture_output=True,
                           text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout, p.stderr
