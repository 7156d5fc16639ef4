#!/usr/bin/env python3
"""RabbitMQ figures against a private broker, each measured against a baseline of the same run.

  throughput  alerts per second drained from the program's queue by tallyglass (consumed, decoded,
              queued, formatted and rendered; standard output to /dev/null) against bare_amqp,
              which only receives and acknowledges; same queue, same messages, prefetch 10 both
              (ratio; goal >= 0.8). Both are timed the same way: from the first drop of the
              queue's ready count to empty.
  memory      resident memory with 1000 rows held (goal <= 16 MiB)
  startup     seconds from the start of the process to the first frame of the box

Usage: eval "$(scripts/broker start bench)"; bench/amqp/run.py [--bin-dir BUILD/bin] [--messages N]
Build: cmake --build build-bench --target tallyglass_tui bare_amqp
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "bench", "program"))
import run as program_bench  # noqa: E402

EXCHANGE = "quillmere.alerts.evaluated"
PREFETCH = 10


def broker_ctl(*args):
    return subprocess.run([os.path.join(ROOT, "scripts", "broker"), "ctl", "--", *args],
                          check=True, capture_output=True, text=True, timeout=120).stdout


def start_program(bin_dir, work, url, screen=False):
    cfg = os.path.join(work, "tallyglass.toml")
    with open(cfg, "w") as f:
        f.write(f"[agent]\nid = \"bench\"\n[display]\nmax_alerts = 1000\nmin_tier = \"C\"\n"
                f"[rabbitmq]\nurl = \"{url}\"\n")
    prog = program_bench.Program.__new__(program_bench.Program)
    import pty
    master, slave = pty.openpty()
    prog.master = master
    out = slave if screen else subprocess.DEVNULL
    prog.started = time.monotonic()
    prog.proc = subprocess.Popen([os.path.join(bin_dir, "tallyglass"), "-c", cfg],
                                 stdin=slave, stdout=out, stderr=out,
                                 env=dict(os.environ, NO_COLOR="1"), cwd=work)
    os.close(slave)
    return prog


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=os.path.join(ROOT, "build-bench", "bin"))
    ap.add_argument("--messages", type=int, default=10000)
    a = ap.parse_args()
    a.bin_dir = os.path.abspath(a.bin_dir)
    bare = os.path.join(a.bin_dir, "bare_amqp")
    base = os.environ.get("TALLYGLASS_AMQP_URL")
    if not base:
        sys.exit("TALLYGLASS_AMQP_URL is not set (scripts/broker start)")
    vhost = f"tg-bench-{uuid.uuid4().hex[:8]}"
    broker_ctl("add_vhost", vhost)
    broker_ctl("set_permissions", "-p", vhost, "guest", ".*", ".*", ".*")
    url = base.rsplit("/", 1)[0] + "/" + vhost
    work = tempfile.mkdtemp(prefix="tg-amqp-bench-")
    fixtures = sorted(glob.glob(os.path.join(ROOT, "tests", "fixtures", "evaluated_*.json")))
    results = {}
    try:
        # The program declares and binds its queue; learn its name, then stop it.
        offset = program_bench.log_size()
        prog = start_program(a.bin_dir, work, url)
        line = program_bench.wait_log(offset, "Connected to RabbitMQ, consuming from", 60)[0]
        queue = re.search(r"consuming from (\S+)", line).group(1)
        prog.quit()

        def timed_drain(consumer):
            subprocess.run([bare, "publish", url, EXCHANGE, str(a.messages), *fixtures],
                           check=True, timeout=120)
            time.sleep(0.5)  # the broker has routed every published message
            watcher = subprocess.Popen([bare, "watch", url, queue, "120"],
                                       stdout=subprocess.PIPE, text=True)
            time.sleep(0.2)  # the watcher has read the starting count
            stop = consumer()
            out = watcher.communicate(timeout=180)[0].split()
            stop()
            if int(out[0]) != a.messages:
                raise RuntimeError(f"queue held {out[0]} messages, expected {a.messages}")
            return a.messages / float(out[1])

        def run_bare():
            p = subprocess.Popen([bare, "consume", url, queue, str(a.messages), str(PREFETCH)],
                                 stdout=subprocess.DEVNULL)
            return lambda: p.wait(60)

        def run_program():
            p = start_program(a.bin_dir, work, url)
            return p.quit

        bare_rate = timed_drain(run_bare)
        prog_rate = timed_drain(run_program)
        results["throughput"] = {"messages": a.messages, "prefetch": PREFETCH,
                                 "bare_per_s": round(bare_rate), "program_per_s": round(prog_rate),
                                 "ratio": round(prog_rate / bare_rate, 3)}

        # Start-up to the first frame, then resident memory with 1000 rows held.
        prog = start_program(a.bin_dir, work, url, screen=True)
        first_frame = prog.read_until("ALERTS")
        prog.drain()
        offset = program_bench.log_size()
        program_bench.wait_log(0, "Connected to RabbitMQ, consuming from", 60)
        time.sleep(0.5)
        subprocess.run([bare, "publish", url, EXCHANGE, "1000", *fixtures], check=True,
                       timeout=60)
        watcher = subprocess.run([bare, "watch", url, queue, "60"], capture_output=True,
                                 text=True, timeout=90)
        time.sleep(1)
        results["memory"] = {"rows": 1000, "rss_mib": round(prog.rss_mib(), 2)}
        results["startup"] = {"seconds_to_first_frame": round(first_frame - prog.started, 4)}
        prog.quit()
    finally:
        broker_ctl("delete_vhost", vhost)
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
