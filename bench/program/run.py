#!/usr/bin/env python3
"""Whole-program figures against ws_test_server, each measured against a baseline of the same run.

  throughput  alerts per second through the real program (standard output to /dev/null) against
              the bare Beast client reading the same stream (ratio; goal >= 0.7)
  idle        CPU seconds used over 30 s with no traffic at the default 500 ms tick (goal < 0.06)
  memory      resident memory with 1000 rows held (goal <= 16 MiB)
  startup     seconds from the start of the process to the first frame of the box

Usage: bench/program/run.py [--bin-dir BUILD/bin] [--messages N] [--idle-seconds S]
Build a plain optimised tree first, e.g.
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLYGLASS_BENCH=ON
  cmake --build build-bench --target tallyglass_tui ws_test_server bare_ws_client
"""

import argparse
import datetime
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import feeds  # noqa: E402

LOG = "/tmp/tallyglass.log"


def log_size():
    try:
        return os.path.getsize(LOG)
    except OSError:
        return 0


def log_since(offset):
    with open(LOG, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace").splitlines()


def stamp(line):
    return datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


class Server:
    def __init__(self, bin_dir, work, mode):
        self.port_file = os.path.join(work, f"port-{time.monotonic_ns()}")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "ws_test_server"), "--port-file",
                                      self.port_file, *mode], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(self.port_file) and open(self.port_file).read().strip():
                break
            time.sleep(0.05)
        self.port = int(open(self.port_file).read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


class Program:
    """tallyglass with a pseudo-terminal as standard input; output to /dev/null or the pty."""

    def __init__(self, bin_dir, work, args, screen=False, max_alerts=1000):
        cfg = os.path.join(work, "tallyglass.toml")
        with open(cfg, "w") as f:
            f.write(f"[agent]\nid = \"bench\"\n[display]\nmax_alerts = {max_alerts}\n")
        master, slave = pty.openpty()
        self.master = master
        out = slave if screen else subprocess.DEVNULL
        env = dict(os.environ, NO_COLOR="1")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([os.path.join(bin_dir, "tallyglass"), "-c", cfg, *args],
                                     stdin=slave, stdout=out, stderr=out, env=env, cwd=work)
        os.close(slave)

    def read_until(self, text, timeout=30):
        buf = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.master], [], [], 0.1)
            if r:
                try:
                    buf += os.read(self.master, 65536)
                except OSError:
                    break
                if text.encode() in buf:
                    return time.monotonic()
        raise RuntimeError(f"{text!r} not seen")

    def drain(self):
        """Keeps reading the terminal so that the program never blocks on its output."""

        def loop():
            while True:
                try:
                    if not os.read(self.master, 65536):
                        return
                except OSError:
                    return

        threading.Thread(target=loop, daemon=True).start()

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def quit(self):
        os.write(self.master, b"q")
        self.drain()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        os.close(self.master)


def wait_log(offset, text, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = [line for line in log_since(offset) if text in line]
        if lines:
            return lines
        time.sleep(0.1)
    raise RuntimeError(f"log line {text!r} not seen")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.path.join(ROOT, "build-bench", "bin"))
    ap.add_argument("--messages", type=int, default=50000)
    ap.add_argument("--idle-seconds", type=float, default=30.0)
    ap.add_argument("--skip-idle", action="store_true")
    a = ap.parse_args()
    a.bin_dir = os.path.abspath(a.bin_dir)
    work = tempfile.mkdtemp(prefix="tg-bench-")
    msg = os.path.join(work, "alert.json")
    with open(msg, "w") as f:
        f.write(feeds.alert_message(feeds.alert_row("BENCH")))
    results = {}

    # Throughput: the bare client, then the program, on the same stream.
    server = Server(a.bin_dir, work, ["close-after", str(a.messages), msg])
    out = subprocess.run([os.path.join(a.bin_dir, "bare_ws_client"), "127.0.0.1",
                          str(server.port)], capture_output=True, text=True, timeout=600).stdout
    server.stop()
    count, seconds = out.split()
    bare_rate = int(count) / float(seconds)

    server = Server(a.bin_dir, work, ["close-after", str(a.messages), msg])
    offset = log_size()
    prog = Program(a.bin_dir, work, ["--websocket-url", f"ws://127.0.0.1:{server.port}/"])
    connected = wait_log(offset, "WebSocket connected")[0]
    closed = wait_log(offset, "received Close frame from server", 600)[0]
    prog.quit()
    server.stop()
    prog_rate = a.messages / (stamp(closed) - stamp(connected))
    results["throughput"] = {"bare_per_s": round(bare_rate), "program_per_s": round(prog_rate),
                             "ratio": round(prog_rate / bare_rate, 3)}

    # Idle CPU: connected, nothing arriving.
    status = os.path.join(work, "status.json")
    with open(status, "w") as f:
        f.write(json.dumps({"type": "Status", "data": {"connected": True}}))
    server = Server(a.bin_dir, work, ["send", status])
    prog = Program(a.bin_dir, work, ["--websocket-url", f"ws://127.0.0.1:{server.port}/"])
    if a.skip_idle:
        a.idle_seconds = 0
    time.sleep(2)
    before = prog.cpu_seconds()
    time.sleep(a.idle_seconds)
    results["idle"] = {"seconds": a.idle_seconds,
                       "cpu_seconds": round(prog.cpu_seconds() - before, 4)}
    prog.quit()
    server.stop()

    # Resident memory with 1000 rows held, and start-up time to the first frame.
    server = Server(a.bin_dir, work, ["close-after", "1000", msg])
    offset = log_size()
    prog = Program(a.bin_dir, work, ["--websocket-url", f"ws://127.0.0.1:{server.port}/"],
                   screen=True)
    first_frame = prog.read_until("ALERTS")
    prog.drain()
    wait_log(offset, "received Close frame from server")
    time.sleep(1)
    results["memory"] = {"rows": 1000, "rss_mib": round(prog.rss_mib(), 2)}
    results["startup"] = {"seconds_to_first_frame": round(first_frame - prog.started, 4)}
    prog.quit()
    server.stop()

    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
