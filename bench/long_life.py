#!/usr/bin/python3
"""Memory of a station over a long working life.

Builds the station against a local test cloud (its CA made by
tests/support/https_cloud.py, URL and CA compiled in) in its own build
directory, as bench/idle_station.py does, with its background timers paced up
(bench/long_life_station.cpp: the sync loop's pause and clock, so also the
hourly retention pass, the presence grid, the idle exit of pool threads and
the hidden page's poll of the station, every 3 s, run --speed times fast; the
page's paced calls come one at a time at even intervals, not in bursts).
Each station is linked, has --printers loopback printers and a database seeded
with --history printed tickets per printer of the last weeks (past SQLite's
page cache), and runs hidden under a private X server, session bus and
throw-away keyring, with the script engine's collection log (JSC_logGC=1) on
its standard error. The cloud here lists a steady flow of order tickets and,
every --logo-every tickets, an invoice with a 640x500 logo, and takes every
audit event.

Three phases: --warm minutes of tickets (the caches fill), --idle minutes of
idle passes, --busy minutes of tickets at --rate tickets a second. Every
--sample seconds, and once more a second after each collection of the
station's script heap, it reads the station's /proc/PID/smaps (private dirty
memory of the heap, of anonymous mappings (the second malloc arena, thread
stacks), of file-backed mappings), that of its web processes (its children)
and the size of the database's files.

The script heap holds each page call until it collects, so private dirty
memory is a sawtooth; a straight line through all samples mostly tells where
the phase started and ended on it. What tells a bounded sawtooth from a leak
is the trend of its troughs: the level right after each collection of the
station's script heap, which the engine's log dates (the samples taken a
second after each one); a phase with fewer than two such collections falls
back to the minimum of each of --windows equal windows, which is a trough
only where the window holds a collection. The web processes' troughs are
likewise the levels a second after each full collection of their heaps
(between two, their eden collections leave what has moved to the old
generation), or window minima in a phase with fewer than two. Per station
and phase it prints the trough trend per hour of running (idle: passes
counted at the cloud, each worth the real 2-second pause plus the pass's own
measured time) and per 10,000 tickets (busy), for the station and for its web
processes, and, with --runs N, each run's trend with their mean and spread
(max - min).

  bench/long_life.py [--speed 60] [--warm 3] [--idle 8] [--busy 8] [--rate 10]
                     [--printers 3] [--history 2000] [--logo-every 60] [--runs 2]
                     [--baseline REV] [--build DIR] [--work DIR] [--port 18453]

  bench/long_life.py --real-pace HOURS [--ticket-every 4] [--logo-every 20]
                     [--report 10] [--copies] [--work DIR] [--port 18463]

The real-pace mode runs the station at speed 1 (the page's own 3 s poll, the
real sync pause) for HOURS with a ticket every --ticket-every seconds on
average, and every --report minutes prints the trough levels of that window
(the lowest sample, and the mean of the levels after collections), the
engine's collections seen so far (lines of its log, by heap), the web
processes' private dirty (the lowest, and the mean after their full
collections) and, with --copies, the number of copies of the
station summary's answer and of the page's call message in the station's
anonymous memory (its present pages read through /proc/PID/mem). At its end
it lists the lowest sample of each --trough-window minutes, the trend of those
right after a retention and of the others from minute 30 on, and the holders'
reports at the --holders-at minutes; --summarise lists the same from a saved
results.json.

Each station also writes what its memory holders keep (the malloc arenas,
SQLite and its connection, the kept statements, the render workspaces, the
cloud client's kept handles, the blocking pool): at the start of a pass at
most every --memory-every seconds, and just before and after each hourly
retention. The real-pace report prints the latest of them beside each line's
troughs, the paced phases at their ends; all of them go to the results.

With --baseline, that git revision (checked out apart in <work>/baseline and
built in <work>/baseline-build, once per revision; the commits that added the
paced station, the paced page timers and their even spacing are applied on
top where it lacks them, see --seam) runs beside this checkout's station in
the same run. Results also go to <work>/results.json (one per run). Nothing
here is a test.
"""

import argparse
import base64
import json
import os
import random
import re
import shlex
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
# Where the seams live: the paced station (the commit that adds the file), the
# paced page timers (the commit that adds the text) and their even spacing.
SEAMS = (("bench/long_life_station.cpp", None), ("src/app/gtk/main_window.cpp", "pace::speed() != 1"),
         ("bench/long_life_station.cpp", "webkit_user_script_new"))
REAL_PAUSE = 2.0  # the sync loop's pause at real speed, seconds
KIB = 1024.0
GC_SETTLE = 1.0  # seconds from a collection's log line to the trough sample
# The prefix of the station's memory reports on its standard error.
HOLDERS = "station memory "
# What --copies counts in the station's memory.
NEEDLES = (("summary answers", b'{"ok":{"hasIdentity"'), ("call messages", b'{"key":"'))


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--speed", type=int, default=60, help="how many times fast the station's timers run")
    p.add_argument("--warm", type=float, default=3, help="minutes of tickets before the measured phases")
    p.add_argument("--idle", type=float, default=8, help="minutes of idle passes")
    p.add_argument("--busy", type=float, default=8, help="minutes of tickets")
    p.add_argument("--rate", type=float, default=10, help="tickets a second per station")
    p.add_argument("--printers", type=int, default=3, help="loopback printers per station")
    p.add_argument("--history", type=int, default=2000, help="printed tickets per printer seeded in the database")
    p.add_argument("--logo-every", type=int, default=None,
                   help="every n-th ticket is an invoice with a logo (default 60, real pace 20)")
    p.add_argument("--sample", type=float, default=10, help="seconds between memory samples")
    p.add_argument("--windows", type=int, default=6, help="windows per phase of the fallback trough (minimum)")
    p.add_argument("--runs", type=int, default=1, help="runs of the whole benchmark, one after the other")
    p.add_argument("--real-pace", type=float, default=None, metavar="HOURS",
                   help="run at speed 1 for HOURS with a ticket every few seconds instead of the paced phases")
    p.add_argument("--ticket-every", type=float, default=4, help="real pace: mean seconds between tickets")
    p.add_argument("--report", type=float, default=10, help="real pace: minutes between report lines")
    p.add_argument("--trough-window", type=float, default=15,
                   help="real pace: minutes of each window whose lowest sample the end of the run lists")
    p.add_argument("--holders-at", type=float, nargs="+", default=[30, 90, 180], metavar="MINUTE",
                   help="real pace: the minutes whose holders' reports the end of the run lists")
    p.add_argument("--summarise", default=None, metavar="RESULTS",
                   help="list the window troughs and holders of a saved real-pace results.json, and stop")
    p.add_argument("--copies", action="store_true",
                   help="real pace: count the summary answers and call messages in the station's memory")
    p.add_argument("--memory-every", type=float, default=60,
                   help="seconds between the station's reports of its memory holders")
    p.add_argument("--port", type=int, default=None, help="loopback port of the cloud (default 18453, real pace 18463)")
    p.add_argument("--build", default=None, help="build directory (default: <work>/build)")
    p.add_argument("--work", default=None,
                   help="work directory (default /tmp/zelmorant-long-life-bench, real pace /tmp/zelmorant-real-pace)")
    p.add_argument("--baseline", default=None, help="a git revision to run side by side with this checkout")
    p.add_argument("--seam", default=None,
                   help="commits (comma-separated) applied to a baseline that lacks them (default: the commits "
                        "that added the paced station, the paced page timers and their even spacing)")
    p.add_argument("--heaptrack", action="store_true", help="run this checkout's station under heaptrack")
    p.add_argument("--build-only", action="store_true", help="build the stations and stop")
    p.add_argument("--baseline-build", default=None, help=argparse.SUPPRESS)
    p.add_argument("--results", default=None, help=argparse.SUPPRESS)
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    real = args.real_pace is not None
    if args.logo_every is None:
        args.logo_every = 20 if real else 60
    if args.port is None:
        args.port = 18463 if real else 18453
    if args.work is None:
        args.work = "/tmp/zelmorant-real-pace" if real else "/tmp/zelmorant-long-life-bench"
    if real:
        args.speed = 1
    return args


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
    command = " ".join(shlex.quote(a) for a in [sys.executable] + sys.argv)
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    print("command: %s\nthis checkout: %s%s\n" % (command, head.strip(), " (with changes)" if dirty else ""),
          flush=True)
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
        print("baseline: %s with %s" % (rev[:12], ", ".join(c[:12] for c in seams) or "no seam added"), flush=True)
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
    runs = []
    for run in range(1 if args.real_pace is not None else args.runs):
        results = os.path.join(work, "results.json" if args.runs == 1 else "results-%d.json" % (run + 1))
        inner = [WITH_KEYRING, "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/python3",
                 os.path.abspath(__file__), "--inner", "--work", work, "--build", build_dir, "--results", results]
        for name in ("speed", "warm", "idle", "busy", "rate", "printers", "history", "logo_every", "sample",
                     "windows", "port", "ticket_every", "report", "memory_every", "trough_window"):
            inner += ["--" + name.replace("_", "-"), str(getattr(args, name))]
        inner += ["--holders-at"] + [str(m) for m in args.holders_at]
        if args.real_pace is not None:
            inner += ["--real-pace", str(args.real_pace)]
        for flag in ("heaptrack", "copies"):
            if getattr(args, flag):
                inner.append("--" + flag)
        if baseline_build:
            inner += ["--baseline-build", baseline_build]
        if args.runs > 1:
            print("---- run %d of %d" % (run + 1, args.runs), flush=True)
        code = subprocess.run(inner).returncode
        if code:
            sys.exit(code)
        with open(results) as f:
            runs.append(json.load(f)["summaries"])
    if len(runs) > 1:
        print_spread(runs)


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


def children(pid):
    """The processes a process started, and theirs (the web view's)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    kids = [int(k) for k in f.read().split()]
                out += kids
                todo += kids
        except OSError:
            pass
    return out


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def mapped(pid, address):
    """Whether the address lies in one of the process's mappings."""
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                fields = line.split()
                start, end = (int(x, 16) for x in fields[0].split("-"))
                if start <= address < end and fields[1].startswith("rw"):
                    return True
    except OSError:
        pass
    return False


def count_copies(pid, needles=NEEDLES):
    """Occurrences of each needle in the present pages of the process's
    anonymous writable mappings, with the count in the richest mapping."""
    counts = {name: 0 for name, _ in needles}
    top = {name: 0 for name, _ in needles}
    page = os.sysconf("SC_PAGE_SIZE")
    regions = []
    with open("/proc/%d/smaps" % pid) as f:
        wanted = None
        for line in f:
            fields = line.split()
            if not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else ""
                wanted = None
                if fields[1].startswith("rw") and (name == "" or name == "[heap]" or name.startswith("[anon")):
                    wanted = tuple(int(x, 16) for x in fields[0].split("-"))
            elif fields[0] == "Rss:" and wanted and int(fields[1]):
                regions.append(wanted)  # only mappings with pages present
    with open("/proc/%d/pagemap" % pid, "rb") as pagemap, open("/proc/%d/mem" % pid, "rb") as mem:
        for start, end in regions:
            pages = (end - start) // page
            here = {name: 0 for name, _ in needles}
            index = 0
            while index < pages:
                chunk = min(pages - index, 1 << 16)
                pagemap.seek((start // page + index) * 8)
                entries = pagemap.read(chunk * 8)
                run = None
                for i in range(len(entries) // 8):
                    present = entries[i * 8 + 7] & 0xC0  # present or swapped
                    if present and run is None:
                        run = i
                    if (not present or i == len(entries) // 8 - 1) and run is not None:
                        last = i + 1 if present else i
                        try:
                            mem.seek(start + (index + run) * page)
                            data = mem.read((last - run) * page)
                        except OSError:
                            data = b""
                        for name, needle in needles:
                            here[name] += data.count(needle)
                        run = None
                index += chunk
            for name, _ in needles:
                counts[name] += here[name]
                top[name] = max(top[name], here[name])
    return counts, top


# The engine's collection log: "[GC<heap>: START <why> <size>kb =>
# FullCollection|EdenCollection, ..." and, on that line or a later one of the
# same heap, "... => <size>kb, p=... END]". The station and its web processes
# share the stream, told apart by the heap's address.
GC_START = re.compile(r"\[GC<(0x[0-9a-fA-F]+)>: START \S+ ([\d.]+)kb => (\w+?)Collection")
GC_END = re.compile(r"\[GC<(0x[0-9a-fA-F]+)>: .*=> ([\d.]+)kb, p=.*END\]")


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
        self.env["JSC_logGC"] = "1"
        self.env["ZELMORANT_BENCH_MEMORY_EVERY"] = str(args.memory_every)
        self.holders = []  # the station's memory reports, with their time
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
        self.samples = []
        self.tids = set()
        self.lock = threading.Lock()
        self.collections = []  # {"time", "heap", "owner", "full", "after_kib"}
        self.heaps = {}  # heap address -> "station", "web" or "?"
        self.unsampled = None  # time of the last station collection not yet sampled
        self.unsampled_web = None  # likewise, of the last full collection of a web process's heap
        self.log = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self.read_log, daemon=True).start()

    def read_log(self):
        for raw in self.proc.stderr:
            now = time.monotonic()
            self.log.write(raw)
            line = raw.decode(errors="replace")
            if line.startswith(HOLDERS):
                try:
                    report = json.loads(line[len(HOLDERS):])
                except ValueError:
                    continue
                report["time"] = now
                with self.lock:
                    self.holders.append(report)
                continue
            start = GC_START.search(line)
            if start:
                heap = start.group(1)
                owner = self.heaps.get(heap)
                if owner is None:
                    address = int(heap, 16)
                    here = mapped(self.pid(), address)
                    there = any(mapped(p, address) for p in children(self.pid()))
                    owner = "station" if here and not there else "web" if there and not here else "?"
                    self.heaps[heap] = owner
                with self.lock:
                    self.collections.append({"time": now, "heap": heap, "owner": owner,
                                             "full": start.group(3) == "Full",
                                             "before_kib": float(start.group(2)), "after_kib": None})
                    if owner == "station":
                        self.unsampled = now
                    elif owner == "web" and start.group(3) == "Full":
                        self.unsampled_web = now
            end = GC_END.search(line)
            if end:
                with self.lock:
                    for c in reversed(self.collections):
                        if c["heap"] == end.group(1):
                            if c["after_kib"] is None:
                                c["after_kib"] = float(end.group(2))
                            break
        self.log.close()

    def pid(self):
        """The station itself (heaptrack runs it as its child)."""
        if not hasattr(self, "_pid"):
            # Under heaptrack the shell also runs its interpreter: search all
            # descendants, not the first child's line.
            self._pid = self.proc.pid
            for _ in range(100):
                found, queue = None, [self.proc.pid]
                while queue and found is None:
                    pid = queue.pop(0)
                    try:
                        if "bench_long_life_station" in os.readlink("/proc/%d/exe" % pid):
                            found = pid
                        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                            queue += [int(k) for k in f.read().split()]
                    except OSError:
                        pass
                if found is not None:
                    self._pid = found
                    break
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

    def latest_holders(self, when=None):
        """The latest memory report (of that moment) in a few words."""
        with self.lock:
            picked = [r for r in self.holders if when is None or r["when"] == when]
        return holders_text(picked[-1] if picked else None)

    def station_collections(self, since=0.0):
        with self.lock:
            return [c for c in self.collections if c["owner"] == "station" and c["time"] >= since]

    def sample(self, cloud, phase, after_collection=False, after_web_full=False):
        s = memory(self.pid())
        # Threads seen so far (ones that lived between two samples are missed).
        try:
            self.tids.update(os.listdir("/proc/%d/task" % self.pid()))
        except OSError:
            pass
        s["threads_seen"] = len(self.tids)
        web = {}
        for pid in children(self.pid()):
            try:
                web["%s %d" % (process_name(pid), pid)] = memory(pid)["private_dirty"]
            except OSError:
                pass
        s["web"] = web
        s["web_private_dirty"] = sum(web.values())
        s.update(cloud.snapshot(self.books))
        with self.lock:
            s["collections"] = {o: sum(1 for c in self.collections if c["owner"] == o)
                                for o in ("station", "web", "?")}
            for o in ("station", "web"):
                s["collections"][o + " full"] = sum(1 for c in self.collections if c["owner"] == o and c["full"])
        s.update({"time": time.monotonic(), "phase": phase, "db_bytes": self.db_bytes(),
                  "after_collection": after_collection, "after_web_full": after_web_full})
        self.samples.append(s)
        return s

    def sample_after_collection(self, cloud, phase):
        """The trough sample, a second after a collection of the station's
        script heap or a full collection of a web process's."""
        with self.lock:
            now = time.monotonic()
            due = self.unsampled is not None and now - self.unsampled >= GC_SETTLE
            due_web = self.unsampled_web is not None and now - self.unsampled_web >= GC_SETTLE
            if due:
                self.unsampled = None
            if due_web:
                self.unsampled_web = None
        if due or due_web:
            self.sample(cloud, phase, after_collection=due, after_web_full=due_web)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def holders_text(report):
    """One memory report in a few words, in KiB."""
    if not report:
        return "holders: none reported"
    kib = lambda b: int(round(b / KIB))
    arenas = report["malloc"]["arenas"]
    parts = ["arenas %s" % " ".join("%d/%d free" % (kib(a["system"]), kib(a["free"])) for a in arenas),
             "mmapped %d (%d)" % (kib(report["malloc"]["mmapped"]), report["malloc"]["mmapped_count"]),
             "sqlite %d" % kib(report["sqlite"]["used"])]
    c = report.get("connection")
    if c:
        parts.append("cache %d schema %d stmts %d (%d kept)" % (kib(c["page_cache"]), kib(c["schema"]),
                                                                 kib(c["statements"]), c["kept_statements"]))
    parts.append("workspaces %d" % kib(report["workspaces"]["kept_bytes"]))
    parts.append("handles %d" % report["cloud"]["kept_handles"])
    parts.append("pool %d/%d queued" % (report["blocking_pool"]["threads"], report["blocking_pool"]["queued"]))
    return "[%s] %s" % (report["when"], ", ".join(parts))


def window_lows(rows, key, width, last=None):
    """The lowest sample of `key` in each window of `width` seconds from the
    first sample on, by window number (those past `last` count as `last`)."""
    lows = {}
    for x in rows:
        w = int((x["time"] - rows[0]["time"]) // width)
        if last is not None:
            w = min(w, last)
        if w not in lows or x[key] < lows[w][key]:
            lows[w] = x
    return lows


def window_troughs(samples, minutes):
    """The lowest sample of each window of `minutes`: (window start in minutes,
    sample) pairs."""
    lows = window_lows(samples, "private_dirty", minutes * 60)
    return [(w * minutes, lows[w]) for w in sorted(lows)]


def holders_at(holders, start, minute):
    """The latest report at the start of a pass at or before `minute`."""
    picked = [r for r in holders if r["when"] == "pass" and r["time"] <= start + minute * 60]
    return picked[-1] if picked else None


def print_long_run(samples, holders, args):
    """Per station: the trough of each --trough-window minutes, the trend of
    those from minute 30 on, and what the holders kept at --holders-at."""
    for name, rows in samples.items():
        if len(rows) < 2:
            continue
        start = rows[0]["time"]
        print("\n%s: lowest private dirty of each %g minutes, KiB (heap, anonymous, file-backed; database MB)"
              % (name, args.trough_window))
        lows = window_troughs(rows, args.trough_window)
        for minute, x in lows:
            print("  minute %5.0f  %7d  (heap %6d, anon %6d, file %6d; db %5.1f)  at minute %5.1f"
                  % (minute, x["private_dirty"], x["heap"], x["anon"], x["file"], x["db_bytes"] / 1e6,
                     (x["time"] - start) / 60))
        # A low within two minutes after a retention has the page cache
        # emptied, the others have it full: each kind is a trend apart.
        passes = [r["time"] for r in holders.get(name, []) if r["when"] == "after_retention"]
        fresh = lambda x: any(0 <= x["time"] - t < 120 for t in passes)
        for label, picked in (("lows right after a retention", [(m, x) for m, x in lows if fresh(x)]),
                              ("the other lows, from minute 30",
                               [(m, x) for m, x in lows if m >= 30 and not fresh(x)])):
            if picked:
                print("  %s (%d): %d -> %d KiB, trend %s KiB/h"
                      % (label, len(picked), picked[0][1]["private_dirty"], picked[-1][1]["private_dirty"],
                         fmt(slope([(m / 60, x["private_dirty"]) for m, x in picked])).strip()))
        for minute in args.holders_at:
            if rows[-1]["time"] < start + minute * 60:
                continue
            report = holders_at(holders.get(name, []), start, minute)
            if report:
                print("  holders at minute %g (%.1f): %s" % (minute, (report["time"] - start) / 60,
                                                              holders_text(report)))
    sys.stdout.flush()


def summarise_file(args):
    with open(args.summarise) as f:
        data = json.load(f)
    print_long_run(data["samples"], data["holders"], args)


def slope(points):
    """Least-squares slope of (x, y) points; None for fewer than 2."""
    if len(points) < 2:
        return None
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return None if sxx == 0 else sum((x - mx) * (y - my) for x, y in points) / sxx


def troughs(rows, key, windows):
    """The trough samples of a phase: those taken after a collection of the
    station's script heap (for the station) or after a full collection of a
    web process's heap (for the web processes) when there are at least two,
    else the lowest sample of each of `windows` equal windows. Returns
    (method, samples)."""
    if key == "private_dirty":
        method, after = "after collections", [s for s in rows if s["after_collection"]]
    else:
        method, after = "after full collections", [s for s in rows if s.get("after_web_full")]
    if len(after) >= 2:
        return method, after
    width = (rows[-1]["time"] - rows[0]["time"]) / windows or 1.0
    lows = window_lows(rows, key, width, windows - 1)
    return "window minima", [lows[w] for w in sorted(lows)]


def summarise(station, phase, args):
    rows = [s for s in station.samples if s["phase"] == phase]
    if len(rows) < 2:
        return None
    first, last = rows[0], rows[-1]
    wall = last["time"] - first["time"]
    passes = last["passes"] - first["passes"]
    tickets = last["printed"] - first["printed"]
    if args.speed == 1:
        pass_time = wall / passes if passes else 0.0
        per_pass_h = pass_time / 3600.0
    else:
        # A pass at real speed: its own time (the wall time per pass less the
        # paced pause) plus the real pause.
        pass_time = max(0.0, wall / passes - REAL_PAUSE / args.speed) if passes else 0.0
        per_pass_h = (pass_time + REAL_PAUSE) / 3600.0
    hours = passes * per_pass_h
    out = {"station": station.name, "phase": phase, "minutes": round(wall / 60, 1), "passes": passes,
           "pass_ms": round(pass_time * 1000, 1), "running_hours": round(hours, 2), "tickets": tickets,
           "logos": last["logos"] - first["logos"], "backlog_end": last["backlog"],
           "db_mb": [round(first["db_bytes"] / 1e6, 2), round(last["db_bytes"] / 1e6, 2)],
           "threads": [first["threads"], last["threads"]],
           "threads_max": max(s["threads"] for s in rows),
           "threads_made": last["threads_seen"] - first["threads_seen"],
           "collections": {o: last["collections"][o] - first["collections"][o] for o in first["collections"]}}
    for key in ("private_dirty", "heap", "anon", "stacks", "file", "web_private_dirty"):
        out[key + "_kib"] = [first[key], last[key]]
        out[key + "_growth_kib"] = last[key] - first[key]
    # The trend of the troughs: per hour of running idle, per 10,000 tickets
    # busy.
    if phase == "busy":
        unit, x = "KiB/10k tickets", lambda s: s["printed"] / 10000.0
    else:
        unit, x = "KiB/h", lambda s: s["passes"] * per_pass_h
    out["trough_unit"] = unit
    for key in ("private_dirty", "web_private_dirty"):
        method, picked = troughs(rows, key, args.windows)
        out[key + "_troughs"] = {"method": method, "count": len(picked),
                                 "levels": [[round(x(s), 4), s[key]] for s in picked],
                                 "first_kib": picked[0][key], "last_kib": picked[-1][key],
                                 "trend": slope([(x(s), s[key]) for s in picked])}
        out[key + "_all_samples_trend"] = slope([(x(s), s[key]) for s in rows])
    return out


def fmt(value, width=8):
    return "%+*.1f" % (width, value) if value is not None else "%*s" % (width, "n/a")


def print_summary(r):
    print("%-10s %-5s %5.1f min  %6d passes (%5.1f ms each, %6.2f h of running)  %6d tickets (%d logos, "
          "backlog %d)  db %.2f -> %.2f MB  threads %d -> %d (at most %d, %d made at least)  collections: station "
          "heap %d (%d full), web %d (%d full), other %d"
          % (r["station"], r["phase"], r["minutes"], r["passes"], r["pass_ms"], r["running_hours"], r["tickets"],
             r["logos"], r["backlog_end"], r["db_mb"][0], r["db_mb"][1], r["threads"][0], r["threads"][1],
             r["threads_max"], r["threads_made"], r["collections"]["station"],
             r["collections"]["station full"], r["collections"]["web"], r["collections"]["web full"],
             r["collections"]["?"]))
    for key, label in (("private_dirty", "station"), ("web_private_dirty", "web procs")):
        t = r[key + "_troughs"]
        print("    %-13s troughs (%s, %d): %7d -> %7d KiB, trend %s %s   [all samples: %7d -> %7d KiB, "
              "trend %s]" % (label, t["method"], t["count"], t["first_kib"], t["last_kib"], fmt(t["trend"]),
                             r["trough_unit"], r[key + "_kib"][0], r[key + "_kib"][1],
                             fmt(r[key + "_all_samples_trend"])))
    print("    station parts (first -> last sample): " + ", ".join(
        "%s %d -> %d" % (k, r[k + "_kib"][0], r[k + "_kib"][1]) for k in ("heap", "anon", "stacks", "file")))
    sys.stdout.flush()


def print_spread(runs):
    """Each run's trough trends side by side, with their mean and spread."""
    print("\nTrough trends over %d runs (station private dirty; web processes' private dirty)" % len(runs))
    keys = []
    for summaries in runs:
        for r in summaries:
            if (r["phase"], r["station"]) not in keys:
                keys.append((r["phase"], r["station"]))
    print("%-6s %-10s %-8s %-16s %s  %9s %9s" % ("phase", "station", "memory", "unit",
                                                 " ".join("%9s" % ("run %d" % (i + 1)) for i in range(len(runs))),
                                                 "mean", "spread"))
    for phase, station in keys:
        for key, label in (("private_dirty", "station"), ("web_private_dirty", "web")):
            trends, unit = [], ""
            for summaries in runs:
                r = next((r for r in summaries if r["phase"] == phase and r["station"] == station), None)
                trends.append(r[key + "_troughs"]["trend"] if r else None)
                unit = r["trough_unit"] if r else unit
            known = [t for t in trends if t is not None]
            mean = sum(known) / len(known) if known else None
            spread = max(known) - min(known) if len(known) > 1 else None
            print("%-6s %-10s %-8s %-16s %s  %s %s" % (phase, station, label, unit,
                                                       " ".join(fmt(t, 9) for t in trends), fmt(mean, 9),
                                                       "%9.1f" % spread if spread is not None else "%9s" % "n/a"))
    sys.stdout.flush()


def start_stations(args, cloud):
    stations = []
    builds = [(args.build, "this")]
    if args.baseline_build:
        builds.append((args.baseline_build, "baseline"))
    for build_dir, label in builds:
        stations.append(Station(args, len(stations), build_dir, cloud, label))
    # Under heaptrack the first pass takes a while longer.
    deadline = time.monotonic() + (90 if args.heaptrack else 10)
    time.sleep(10)
    for s in stations:
        while not cloud.snapshot(s.books)["passes"] and s.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(1)
        if s.proc.poll() is not None:
            sys.exit("the station %s ended early" % s.name)
        if not cloud.snapshot(s.books)["passes"]:
            sys.exit("the station %s made no sync call in its first seconds" % s.name)
    return stations


def run_phase(args, stations, cloud, phase, seconds, due_tickets, each=None):
    """Samples the stations for `seconds`, feeding each the tickets
    `due_tickets(elapsed)` says are due by then; `each(now)` runs every turn."""
    start = time.monotonic()
    fed = 0
    next_sample = start
    while True:
        now = time.monotonic()
        for s in stations:
            s.sample_after_collection(cloud, phase)
        if now >= next_sample:
            for s in stations:
                s.sample(cloud, phase)
            next_sample += args.sample
        if now - start >= seconds:
            break
        due = due_tickets(now - start) - fed
        if due > 0:
            for s in stations:
                cloud.feed(s.books, due, args.logo_every)
            fed += due
        if each:
            each(now)
        time.sleep(0.05)
    for s in stations:
        if s.proc.poll() is not None:
            sys.exit("the station %s ended during the %s phase" % (s.name, phase))


def paced(args, stations, cloud):
    results = []
    for phase, minutes, rate in (("warm", args.warm, args.rate), ("idle", args.idle, 0),
                                 ("busy", args.busy, args.rate)):
        run_phase(args, stations, cloud, phase, minutes * 60, lambda elapsed: int(elapsed * rate))
        for s in stations:
            last = s.samples[-1]
            print("%-10s end of %-4s  private dirty %d KiB (heap %d, anon %d of which stacks %d, file %d)  "
                  "web processes %d KiB  threads %d  passes %d  printed %d  db %.2f MB  collections: station "
                  "heap %d, web %d"
                  % (s.name, phase, last["private_dirty"], last["heap"], last["anon"], last["stacks"],
                     last["file"], last["web_private_dirty"], last["threads"], last["passes"], last["printed"],
                     last["db_bytes"] / 1e6, last["collections"]["station"], last["collections"]["web"]),
                  flush=True)
            print("%-10s %s" % ("", s.latest_holders()), flush=True)
    print()
    for phase in ("idle", "busy"):
        for s in stations:
            r = summarise(s, phase, args)
            if r:
                results.append(r)
                print_summary(r)
    return results


def real_pace(args, stations, cloud):
    """One long phase at speed 1, a report line every --report minutes."""
    rng = random.Random(1)
    # Ticket times: gaps drawn evenly from 0.25 to 1.75 of the mean.
    times, t = [], 0.0
    while t < args.real_pace * 3600:
        t += args.ticket_every * rng.uniform(0.25, 1.75)
        times.append(t)
    start = time.monotonic()
    print("real pace: %.2f h planned from %s UTC, a ticket every %.1f s on average (every %d-th an invoice with a "
          "logo), %d printers, a report every %.0f min" % (args.real_pace, time.strftime("%H:%M", time.gmtime()),
                                                           args.ticket_every, args.logo_every, args.printers,
                                                           args.report), flush=True)
    print("%6s %-9s %7s %7s | %9s %9s %9s %4s | %9s %9s %9s | %6s %6s %7s | %s" % (
        "minute", "station", "tickets", "passes", "pd now", "pd low", "after gc", "gcs", "web now", "web low",
        "web full", "gc st", "gc web", "web fll", "copies (summary answers, call messages: all / richest mapping)"),
        flush=True)
    marks = {"next": start + args.report * 60, "from": start}

    def report(now):
        if now < marks["next"]:
            return
        for s in stations:
            window = [x for x in s.samples if x["time"] >= marks["from"]]
            if not window:
                continue
            after = [x["private_dirty"] for x in window if x["after_collection"]]
            after_web = [x["web_private_dirty"] for x in window if x.get("after_web_full")]
            copies = ""
            if args.copies:
                try:
                    counts, top = count_copies(s.pid())
                    copies = ", ".join("%d / %d" % (counts[n], top[n]) for n, _ in NEEDLES)
                    window[-1]["copies"] = counts
                except OSError as e:
                    copies = "unread (%s)" % e
            last = window[-1]
            print("%6.0f %-9s %7d %7d | %9d %9d %9s %4d | %9d %9d %9s | %6d %6d %7d | %s" % (
                (now - start) / 60, s.name, last["printed"], last["passes"], last["private_dirty"],
                min(x["private_dirty"] for x in window),
                "%d" % (sum(after) / len(after)) if after else "-", len(after), last["web_private_dirty"],
                min(x["web_private_dirty"] for x in window),
                "%d" % (sum(after_web) / len(after_web)) if after_web else "-", last["collections"]["station"],
                last["collections"]["web"], last["collections"]["web full"], copies), flush=True)
            print("%6s %-9s %s" % ("", "", s.latest_holders()), flush=True)
            after = s.latest_holders("after_retention")
            if after != s.latest_holders():
                print("%6s %-9s %s" % ("", "", after), flush=True)
        marks["from"] = now
        marks["next"] += args.report * 60
        save(args, stations, [])

    def tickets_due(elapsed):
        lo, hi = 0, len(times)
        while lo < hi:
            mid = (lo + hi) // 2
            if times[mid] <= elapsed:
                lo = mid + 1
            else:
                hi = mid
        return lo

    run_phase(args, stations, cloud, "real", args.real_pace * 3600, tickets_due, report)
    print("\nlength: %.2f h" % ((time.monotonic() - start) / 3600))
    print_long_run({s.name: s.samples for s in stations}, {s.name: s.holders for s in stations}, args)
    results = []
    for s in stations:
        r = summarise(s, "real", args)
        if r:
            # The troughs once the database has long passed SQLite's cache.
            r["after_minute_30"] = {}
            results.append(r)
            print_summary(r)
            for key, flag, label in (("private_dirty", "after_collection", "station troughs"),
                                     ("web_private_dirty", "after_web_full", "web troughs after full collections")):
                late = [x for x in s.samples if x.get(flag) and x["time"] >= start + 1800]
                trend = slope([((x["time"] - start) / 3600, x[key]) for x in late])
                r["after_minute_30"][key] = {"troughs": len(late), "trend": trend}
                print("    %s after minute 30 (%d): trend %s KiB/h" % (label, len(late), fmt(trend)))
    return results


def save(args, stations, results):
    with open(args.results + ".part", "w") as f:
        json.dump({"summaries": results, "samples": {s.name: s.samples for s in stations},
                   "collections": {s.name: s.station_collections() for s in stations},
                   "heaps": {s.name: s.heaps for s in stations},
                   "holders": {s.name: s.holders for s in stations}}, f, indent=1)
    os.replace(args.results + ".part", args.results)


def inner(args):
    cloud = BenchCloud(os.path.join(args.work, "cloud"), args.port)
    stations = []
    results = []
    try:
        stations = start_stations(args, cloud)
        results = real_pace(args, stations, cloud) if args.real_pace is not None else paced(args, stations, cloud)
    finally:
        for s in stations:
            s.stop()
        cloud.stop()
        save(args, stations, results)


def main():
    args = parse_args()
    if args.summarise:
        summarise_file(args)
    elif args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    main()
