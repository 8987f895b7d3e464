#!/usr/bin/python3
"""Memory of a station over a long working life.

Builds the station against a local test cloud (its CA made by
tests/support/https_cloud.py, URL and CA compiled in) in its own build
directory, as bench/idle_station.py does, with its background timers paced up
(bench/long_life_station.cpp: the sync loop's pause and clock, so also the
hourly retention pass, the presence grid, the idle exit of pool threads and
the hidden page's poll of the station, every 3 s, run --speed times fast).
Each station is linked, has --printers loopback printers and a database seeded
with --history printed tickets per printer of the last weeks (past SQLite's
page cache), and runs hidden under a private X server, session bus and
throw-away keyring. The cloud here lists a steady flow of order tickets and,
every --logo-every tickets, an invoice with a 640x500 logo, and takes every
audit event.

Three phases: --warm minutes of tickets (the caches fill), --idle minutes of
idle passes, --busy minutes of tickets at --rate tickets a second. Every
--sample seconds it reads the station's /proc/PID/smaps (private dirty memory
of the heap, of anonymous mappings (the second malloc arena, thread stacks),
of file-backed mappings) and the size of the database's files. At the end it
prints per station and phase the growth from the phase's start to its end and
the slope of a straight line through the phase's samples, per hour of
running (passes counted at the cloud, each worth the real 2-second pause plus
the pass's own measured time), per 1,000 passes and per 1,000 tickets.

  bench/long_life.py [--speed 30] [--warm 3] [--idle 8] [--busy 8] [--rate 10]
                     [--printers 3] [--history 2000] [--logo-every 60]
                     [--baseline REV] [--build DIR] [--work DIR] [--port 18453]

With --baseline, that git revision (checked out apart in <work>/baseline and
built in <work>/baseline-build, once per revision; the commits that added the
paced station and the paced page timers are applied on top where it lacks
them, see --seam) runs beside this checkout's station in the same run.
Results also go to <work>/results.json. Nothing here is a test.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_station import Printer, make_certificates  # noqa: E402
from idle_station import build as build_station  # noqa: E402


def build(args, source_dir, build_dir, cloud_dir):
    build_station(args, source_dir, build_dir, cloud_dir, "bench_long_life_station")

CLOUD = os.path.join(ROOT, "tests", "support", "https_cloud.py")
WITH_KEYRING = os.path.join(ROOT, "tests", "support", "with-keyring")
# Where the seams live: the paced station (the commit that adds the file) and
# the paced page timers (the commit that adds the text).
SEAMS = (("bench/long_life_station.cpp", None), ("src/app/gtk/main_window.cpp", "pace::speed() != 1"))
REAL_PAUSE = 2.0  # the sync loop's pause at real speed, seconds
KIB = 1024.0


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speed", type=int, default=30, help="how many times fast the station's timers run")
    p.add_argument("--warm", type=float, default=3, help="minutes of tickets before the measured phases")
    p.add_argument("--idle", type=float, default=8, help="minutes of idle passes")
    p.add_argument("--busy", type=float, default=8, help="minutes of tickets")
    p.add_argument("--rate", type=float, default=10, help="tickets a second per station")
    p.add_argument("--printers", type=int, default=3, help="loopback printers per station")
    p.add_argument("--history", type=int, default=2000, help="printed tickets per printer seeded in the database")
    p.add_argument("--logo-every", type=int, default=60, help="every n-th ticket is an invoice with a logo")
    p.add_argument("--sample", type=float, default=10, help="seconds between memory samples")
    p.add_argument("--port", type=int, default=18453, help="loopback port of the cloud")
    p.add_argument("--build", default=None, help="build directory (default: <work>/build)")
    p.add_argument("--work", default="/tmp/zelmorant-long-life-bench", help="work directory")
    p.add_argument("--baseline", default=None, help="a git revision to run side by side with this checkout")
    p.add_argument("--seam", default=None,
                   help="commits (comma-separated) applied to a baseline that lacks them (default: the commits "
                        "that added the paced station and the paced page timers)")
    p.add_argument("--heaptrack", action="store_true", help="run this checkout's station under heaptrack")
    p.add_argument("--build-only", action="store_true", help="build the stations and stop")
    p.add_argument("--baseline-build", default=None, help=argparse.SUPPRESS)
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


# ---------------------------------------------------------------- outer part

def seam_commits(args):
    """The commits that add the benchmark's seams, oldest first."""
    if args.seam:
        return args.seam.split(",")
    found = []
    for path, text in SEAMS:
        log = ["git", "-C", ROOT, "log", "--format=%H"]
        log += ["-S" + text] if text else ["--diff-filter=A"]
        commits = subprocess.run(log + ["--", path], capture_output=True, text=True, check=True).stdout.split()
        if not commits:
            sys.exit("no commit adds the seam in " + path + "; give --seam")
        found.append(commits[-1])
    return found


def outer(args):
    work = os.path.abspath(args.work)
    build_dir = os.path.abspath(args.build or os.path.join(work, "build"))
    cloud_dir = os.path.join(work, "cloud")
    make_certificates(cloud_dir)
    build(args, ROOT, build_dir, cloud_dir)
    baseline_build = None
    if args.baseline:
        baseline_build = os.path.join(work, "baseline-build")
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", args.baseline + "^{commit}"], capture_output=True,
                             text=True, check=True).stdout.strip()
        seams = [c for c in seam_commits(args)
                 if subprocess.run(["git", "-C", ROOT, "merge-base", "--is-ancestor", c, rev]).returncode]
        wanted = "%s %s" % (rev, ",".join(seams))
        stamp = os.path.join(baseline_build, "long_life_source")
        built = open(stamp).read().strip() if os.path.exists(stamp) else None
        if built != wanted:  # a fresh checkout would rebuild everything
            source = os.path.join(work, "baseline")
            subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", source], stderr=subprocess.DEVNULL)
            subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", source, rev], check=True)
            try:
                for c in seams:
                    subprocess.run(["git", "-C", source, "cherry-pick", "--no-commit", c], check=True)
                build(args, source, baseline_build, cloud_dir)
                with open(stamp, "w") as f:
                    f.write(wanted + "\n")
            finally:
                subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", source], check=True)
    # A freshly linked binary's pages stay dirty in the page cache until
    # written back, and smaps counts them as the station's private dirty.
    os.sync()
    if args.build_only:
        return
    inner = [WITH_KEYRING, "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/python3",
             os.path.abspath(__file__), "--inner", "--work", work, "--build", build_dir]
    for name in ("speed", "warm", "idle", "busy", "rate", "printers", "history", "logo_every", "sample", "port"):
        inner += ["--" + name.replace("_", "-"), str(getattr(args, name))]
    if args.heaptrack:
        inner.append("--heaptrack")
    if baseline_build:
        inner += ["--baseline-build", baseline_build]
    sys.exit(subprocess.run(inner).returncode)


# ---------------------------------------------------------------- inner part

def ticket(n):
    """An order ticket of a few lines, varying with n."""
    dishes = ["Pepián de pollo", "Hilachas", "Tamal colorado", "Caldo de res", "Chiles rellenos", "Revolcado"]
    items = []
    for k in range(1 + n % 4):
        item = {"quantity": 1 + (n + k) % 3, "name": dishes[(n + k) % len(dishes)]}
        if (n + k) % 3 == 0:
            item["notes"] = ["sin chile"]
        if (n + k) % 5 == 0:
            item["modifiers"] = [{"quantity": 1, "name": "Tortillas extra"}]
        items.append(item)
    return {"document_type": "comanda", "created_at": "2025-03-05T20:07:00Z", "paper_width_mm": 80,
            "print": {"business_name": "Restaurante Zelmorant", "table_name": str(n % 40)}, "items": items}


def png_noise(width, height):
    """A grey PNG of noise (it compresses as badly as a photo)."""
    raw = b"".join(b"\x00" + os.urandom(width) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


LOGO = "data:image/png;base64," + base64.b64encode(png_noise(640, 500)).decode()


def logo_invoice(n):
    actions = [{"action": "begin"}, {"action": "image", "value": LOGO}]
    actions += [{"action": "text", "value": "Artículo %d" % i} for i in range(10)]
    actions += [{"action": "text", "value": "Factura %d" % n}, {"action": "feedCutPaper"}]
    return {"document_type": "factura", "actions": actions}


class Books:
    """What the cloud knows of one station."""

    def __init__(self, station_id, adapters):
        self.station_id = station_id
        self.adapters = list(adapters)
        self.queued = {a: [] for a in adapters}
        self.passes = 0
        self.listed = 0
        self.printed = 0
        self.logos = 0
        self.events = 0
        self.next = 0


class BenchCloud:
    """The station API over TLS with the test cloud's certificate: no
    commands, deliveries from the feeder, every audit event applied."""

    def __init__(self, cloud_dir, port):
        self.lock = threading.Lock()
        self.by_station = {}
        self.by_adapter = {}
        cloud = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def reply(self, body):
                data = json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.answer(b"")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.answer(self.rfile.read(length) if length else b"")

            def answer(self, body):
                path = self.path.split("?")[0]
                if path == "/station-agent/sync":
                    with cloud.lock:
                        books = cloud.by_station.get(self.headers.get("x-station-id"))
                        if books:
                            books.passes += 1
                    return self.reply({"commands": []})
                books = cloud.by_adapter.get(self.headers.get("x-adapter-id"))
                adapter = self.headers.get("x-adapter-id")
                if path == "/printer-adapter/heartbeat":
                    return self.reply({})
                if path == "/printer-adapter/pending-deliveries":
                    listed = []
                    if books:
                        with cloud.lock:
                            listed, books.queued[adapter] = books.queued[adapter][:20], books.queued[adapter][20:]
                            books.listed += len(listed)
                    return self.reply({"deliveries": listed})
                if path == "/printer-adapter/audit-events":
                    events = json.loads(body or b"{}").get("events", [])
                    if books:
                        with cloud.lock:
                            books.events += len(events)
                            books.printed += sum(1 for e in events if e.get("tipo") == "delivery.printed")
                    return self.reply({"results": [{"event_id": e["event_id"], "status": "applied"} for e in events]})
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cloud_dir, "server.pem"), os.path.join(cloud_dir, "server.key"))

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def get_request(self):
                sock, addr = self.socket.accept()
                return context.wrap_socket(sock, server_side=True), addr

        self.server = Server(("127.0.0.1", port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def register(self, books):
        with self.lock:
            self.by_station[books.station_id] = books
            for a in books.adapters:
                self.by_adapter[a] = books

    def feed(self, books, count, logo_every):
        """Queues `count` more tickets, round robin over the adapters; the
        backlog of each adapter is kept below 200."""
        with self.lock:
            for _ in range(count):
                n = books.next
                adapter = books.adapters[n % len(books.adapters)]
                if len(books.queued[adapter]) >= 200:
                    continue
                books.next += 1
                logo = logo_every > 0 and n % logo_every == logo_every - 1
                books.logos += logo
                payload = logo_invoice(n) if logo else ticket(n)
                books.queued[adapter].append({"delivery_id": "%s-%08d" % (books.station_id, n), "payload": payload})

    def snapshot(self, books):
        with self.lock:
            return {"passes": books.passes, "printed": books.printed, "listed": books.listed,
                    "events": books.events, "logos": books.logos,
                    "backlog": sum(len(q) for q in books.queued.values())}

    def stop(self):
        self.server.shutdown()


def memory(pid):
    """Private dirty KiB of the heap, of anonymous mappings (stacks
    included) and of file-backed mappings, and the RSS."""
    out = {"heap": 0, "anon": 0, "file": 0, "rss": 0, "stacks": 0, "anon_mappings": 0}
    kind = stack = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else ""
                start, end = (int(x, 16) for x in fields[0].split("-"))
                if name == "[heap]":
                    kind = "heap"
                elif name == "" or name == "[stack]" or name.startswith("[anon"):
                    kind = "anon"
                    out["anon_mappings"] += 1
                elif name.startswith("/") or name.startswith("memfd:"):
                    kind = "file"
                else:
                    kind = None  # [vvar], [vdso], ...
                # A thread's stack: the default 8 MiB, less its guard page.
                stack = kind == "anon" and fields[1].startswith("rw") and (end - start) // 1024 in (8188, 8192)
            elif fields[0] == "Private_Dirty:" and kind:
                out[kind] += int(fields[1])
                if stack:
                    out["stacks"] += int(fields[1])
            elif fields[0] == "Rss:":
                out["rss"] += int(fields[1])
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    out["private_dirty"] = out["heap"] + out["anon"] + out["file"]
    return out


class Station:
    def __init__(self, args, index, build_dir, cloud, label):
        self.name = label
        self.dir = os.path.join(args.work, "run", "station-%d" % index)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.env = dict(os.environ)
        for sub, var in (("home", "HOME"), ("data", "XDG_DATA_HOME"), ("config", "XDG_CONFIG_HOME"),
                         ("runtime", "XDG_RUNTIME_DIR")):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
            self.env[var] = os.path.join(self.dir, sub)
        self.env.pop("XDG_CURRENT_DESKTOP", None)
        self.data = os.path.join(self.env["XDG_DATA_HOME"], "com.zelmorant.station")
        station_id = "life-station-%d" % index
        self.printers = [Printer() for _ in range(args.printers)]
        adapters = ["life-%d-adapter-%02d" % (index, i) for i in range(args.printers)]
        seed = [os.path.join(build_dir, "bench", "bench_idle_seed"), "--history", str(args.history), self.data,
                station_id] + ["%s=127.0.0.1:%d" % (a, p.port) for a, p in zip(adapters, self.printers)]
        subprocess.run(seed, check=True)
        self.books = Books(station_id, adapters)
        cloud.register(self.books)
        command = [os.path.join(build_dir, "bench", "bench_long_life_station"), str(args.speed), "--hidden"]
        if args.heaptrack and index == 0:
            command = ["/usr/bin/heaptrack", "-o", os.path.join(args.work, "heaptrack-station")] + command
        self.proc = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.samples = []
        self.tids = set()

    def pid(self):
        """The station itself (heaptrack runs it as its child)."""
        if not hasattr(self, "_pid"):
            self._pid = self.proc.pid
            for _ in range(100):
                try:
                    with open("/proc/%d/task/%d/children" % (self._pid, self._pid)) as f:
                        kids = f.read().split()
                    exe = os.readlink("/proc/%d/exe" % self._pid)
                except OSError:
                    break
                if "bench_long_life_station" in exe:
                    break
                if kids:
                    self._pid = int(kids[0])
                else:
                    time.sleep(0.1)
        return self._pid

    def db_bytes(self):
        total = 0
        for suffix in ("", "-wal", "-shm"):
            try:
                total += os.path.getsize(os.path.join(self.data, "station.sqlite" + suffix))
            except OSError:
                pass
        return total

    def sample(self, cloud, phase):
        s = memory(self.pid())
        # Threads seen so far (ones that lived between two samples are missed).
        try:
            self.tids.update(os.listdir("/proc/%d/task" % self.pid()))
        except OSError:
            pass
        s["threads_seen"] = len(self.tids)
        s.update(cloud.snapshot(self.books))
        s.update({"time": time.monotonic(), "phase": phase, "db_bytes": self.db_bytes()})
        self.samples.append(s)
        return s

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def slope(points):
    """Least-squares slope of (x, y) points; 0 for fewer than 2."""
    if len(points) < 2:
        return 0.0
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return 0.0 if sxx == 0 else sum((x - mx) * (y - my) for x, y in points) / sxx


def summarise(station, phase, speed):
    rows = [s for s in station.samples if s["phase"] == phase]
    if len(rows) < 2:
        return None
    first, last = rows[0], rows[-1]
    wall = last["time"] - first["time"]
    passes = last["passes"] - first["passes"]
    tickets = last["printed"] - first["printed"]
    # A pass at real speed: its own time (the wall time per pass less the
    # paced pause) plus the real pause.
    pass_time = max(0.0, wall / passes - REAL_PAUSE / speed) if passes else 0.0
    hours = passes * (pass_time + REAL_PAUSE) / 3600.0
    out = {"station": station.name, "phase": phase, "minutes": round(wall / 60, 1), "passes": passes,
           "pass_ms": round(pass_time * 1000, 1), "running_hours": round(hours, 2), "tickets": tickets,
           "logos": last["logos"] - first["logos"], "backlog_end": last["backlog"],
           "db_mb": [round(first["db_bytes"] / 1e6, 2), round(last["db_bytes"] / 1e6, 2)],
           "threads": [first["threads"], last["threads"]],
           "threads_made": last["threads_seen"] - first["threads_seen"]}
    for key in ("private_dirty", "heap", "anon", "stacks", "file"):
        out[key + "_kib"] = [first[key], last[key]]
        out[key + "_growth_kib"] = last[key] - first[key]
        if hours > 0:
            # Running hours at each sample, from the pass count.
            per_pass_h = (pass_time + REAL_PAUSE) / 3600.0
            out[key + "_kib_per_hour"] = round(slope([(s["passes"] * per_pass_h, s[key]) for s in rows]), 1)
            out[key + "_kib_per_1000_passes"] = round(slope([(s["passes"] / 1000.0, s[key]) for s in rows]), 1)
        if tickets >= 100:
            out[key + "_kib_per_1000_tickets"] = round(slope([(s["printed"] / 1000.0, s[key]) for s in rows]), 1)
    return out


def print_summary(r):
    print("%-10s %-5s %5.1f min  %6d passes (%5.1f ms each, %6.2f h of running)  %6d tickets (%d logos, "
          "backlog %d)  db %.2f -> %.2f MB  threads %d -> %d (%d made, at least)"
          % (r["station"], r["phase"], r["minutes"], r["passes"], r["pass_ms"], r["running_hours"], r["tickets"],
             r["logos"], r["backlog_end"], r["db_mb"][0], r["db_mb"][1], r["threads"][0], r["threads"][1],
             r["threads_made"]))
    for key in ("private_dirty", "heap", "anon", "stacks", "file"):
        line = "    %-13s %7d -> %7d KiB (%+6d)" % (key, r[key + "_kib"][0], r[key + "_kib"][1],
                                                   r[key + "_growth_kib"])
        if key + "_kib_per_hour" in r:
            line += "  slope %+7.1f KiB/h, %+7.1f KiB/1000 passes" % (r[key + "_kib_per_hour"],
                                                                     r[key + "_kib_per_1000_passes"])
        if key + "_kib_per_1000_tickets" in r:
            line += ", %+7.1f KiB/1000 tickets" % r[key + "_kib_per_1000_tickets"]
        print(line)
    sys.stdout.flush()


def inner(args):
    cloud = BenchCloud(os.path.join(args.work, "cloud"), args.port)
    stations = []
    results = []
    try:
        builds = [(args.build, "this")]
        if args.baseline_build:
            builds.append((args.baseline_build, "baseline"))
        for build_dir, label in builds:
            stations.append(Station(args, len(stations), build_dir, cloud, label))
        time.sleep(10)
        for s in stations:
            if s.proc.poll() is not None:
                sys.exit("the station %s ended early" % s.name)
            if not cloud.snapshot(s.books)["passes"]:
                sys.exit("the station %s made no sync call in its first seconds" % s.name)
        for phase, minutes, rate in (("warm", args.warm, args.rate), ("idle", args.idle, 0),
                                     ("busy", args.busy, args.rate)):
            start = time.monotonic()
            fed = 0
            next_sample = start
            while True:
                now = time.monotonic()
                if now >= next_sample:
                    for s in stations:
                        s.sample(cloud, phase)
                    next_sample += args.sample
                if now - start >= minutes * 60:
                    break
                due = int((now - start) * rate) - fed
                if due > 0:
                    for s in stations:
                        cloud.feed(s.books, due, args.logo_every)
                    fed += due
                time.sleep(0.05)
            for s in stations:
                if s.proc.poll() is not None:
                    sys.exit("the station %s ended during the %s phase" % (s.name, phase))
                last = s.samples[-1]
                print("%-10s end of %-4s  private dirty %d KiB (heap %d, anon %d of which stacks %d, file %d)  "
                      "threads %d  passes %d  printed %d  db %.2f MB"
                      % (s.name, phase, last["private_dirty"], last["heap"], last["anon"], last["stacks"],
                         last["file"], last["threads"], last["passes"], last["printed"], last["db_bytes"] / 1e6),
                      flush=True)
        print()
        for phase in ("idle", "busy"):
            for s in stations:
                r = summarise(s, phase, args.speed)
                if r:
                    results.append(r)
                    print_summary(r)
    finally:
        for s in stations:
            s.stop()
        cloud.stop()
    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump({"summaries": results, "samples": {s.name: s.samples for s in stations}}, f, indent=1)


def main():
    args = parse_args()
    if args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    main()
