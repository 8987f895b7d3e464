#!/usr/bin/python3
"""Idle cost of a linked station whose window is hidden.

Builds the station against the local test cloud (tests/support/https_cloud.py;
its URL and CA compiled in, as the build options allow) in its own build
directory, then runs one station per printer count given, each linked and
with that many loopback printers, under a private X server, session bus and
throw-away keyring. The stations start hidden (a company is stored) and are
left idle. At each mark it reports per station: CPU% of one core of the
station process and of its web processes (from /proc ticks, over the time
since the previous mark; the first minute of start-up is left out), RSS of
the station (with its shared and private parts and its largest mappings) and
of its web processes, the station's threads, and the cloud calls per minute
with the TLS connections they opened.

  bench/idle_station.py [--printers 2 10] [--marks 3 10] [--port 18443]
                        [--build DIR] [--work DIR] [--baseline REV]

With --baseline, the station of that git revision (checked out apart in
<work>/baseline, built in <work>/baseline-build) runs beside this checkout's,
with the same printer counts, in the same run, so both are measured under the
same load.

Nothing here is a test: it takes as long as the last mark (10 minutes by
default) and prints figures; results also go to <work>/results.json.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLOUD = os.path.join(ROOT, "tests", "support", "https_cloud.py")
WITH_KEYRING = os.path.join(ROOT, "tests", "support", "with-keyring")
TICK = os.sysconf("SC_CLK_TCK")
WARM_UP = 60  # seconds of start-up left out of the first CPU figure


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--printers", type=int, nargs="+", default=[2, 10], help="one station per count")
    p.add_argument("--marks", type=float, nargs="+", default=[3, 10], help="minutes after start")
    p.add_argument("--port", type=int, default=18443, help="loopback port of the test cloud")
    p.add_argument("--build", default=None, help="build directory (default: <work>/build)")
    p.add_argument("--work", default="/tmp/zelmorant-idle-bench", help="work directory")
    p.add_argument("--baseline", default=None, help="a git revision to run side by side with this checkout")
    p.add_argument("--build-only", action="store_true", help="build the station and stop")
    p.add_argument("--baseline-build", default=None, help=argparse.SUPPRESS)
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


# ---------------------------------------------------------------- outer part

def make_certificates(cloud_dir):
    """The cloud makes its CA and certificate on its first start; the build
    needs the CA before the station exists."""
    os.makedirs(cloud_dir, exist_ok=True)
    if os.path.exists(os.path.join(cloud_dir, "ca.pem")):
        return
    proc = subprocess.Popen(["/usr/bin/python3", CLOUD, cloud_dir, "valid"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("READY"):
        sys.exit("the test cloud did not start")
    proc.stdin.write('{"op": "quit"}\n')
    proc.stdin.close()
    proc.wait(timeout=10)


def build(args, source_dir, build_dir, cloud_dir, station_target="zelmorant-station"):
    url = "https://127.0.0.1:%d" % args.port
    configure = ["cmake", "-S", source_dir, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DZELMORANT_API_BASE_URL=" + url, "-DZELMORANT_WEB_BASE_URL=" + url,
                 "-DZELMORANT_EXTRA_CA_FILE=" + os.path.join(cloud_dir, "ca.pem")]
    if shutil.which("ccache"):
        configure += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "-j4", station_target, "bench_idle_seed"], check=True)


def outer(args):
    work = os.path.abspath(args.work)
    build_dir = os.path.abspath(args.build or os.path.join(work, "build"))
    cloud_dir = os.path.join(work, "cloud")
    make_certificates(cloud_dir)
    build(args, ROOT, build_dir, cloud_dir)
    baseline_build = None
    if args.baseline:
        source = os.path.join(work, "baseline")
        subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", source], stderr=subprocess.DEVNULL)
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", source, args.baseline], check=True)
        baseline_build = os.path.join(work, "baseline-build")
        try:
            build(args, source, baseline_build, cloud_dir)
        finally:
            subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", source], check=True)
    if args.build_only:
        return
    inner = [WITH_KEYRING, "/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/usr/bin/python3",
             os.path.abspath(__file__), "--inner", "--work", work, "--build", build_dir, "--port", str(args.port),
             "--printers"] + [str(n) for n in args.printers] + ["--marks"] + [str(m) for m in args.marks]
    if baseline_build:
        inner += ["--baseline-build", baseline_build]
    sys.exit(subprocess.run(inner).returncode)


# ---------------------------------------------------------------- inner part

class Cloud:
    def __init__(self, cloud_dir, port):
        self.proc = subprocess.Popen(["/usr/bin/python3", CLOUD, cloud_dir, "valid", str(port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            sys.exit("the test cloud did not start on port %d" % port)
        ok = lambda status, body: {"status": status, "body": json.dumps(body),
                                   "headers": [["Content-Type", "application/json"]]}
        self.call(op="route", method="POST", path="/station-agent/sync", replies=[ok(200, {"commands": []})])
        self.call(op="route", method="POST", path="/printer-adapter/heartbeat", replies=[ok(200, {})])
        self.call(op="route", method="GET", path="/printer-adapter/pending-deliveries",
                  replies=[ok(200, {"deliveries": []})])
        self.call(op="route", method="POST", path="/printer-adapter/audit-events", replies=[ok(200, {"results": []})])

    def call(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer

    def requests(self):
        return self.call(op="requests")["requests"]

    def stop(self):
        try:
            self.proc.stdin.write('{"op": "quit"}\n')
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()


class Printer:
    """A loopback network printer: accepts connections and swallows bytes."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.drain, args=(conn,), daemon=True).start()

    @staticmethod
    def drain(conn):
        with conn:
            while conn.recv(65536):
                pass


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return {"ppid": int(fields[1]), "ticks": int(fields[11]) + int(fields[12])}


def proc_status(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    rollup = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                rollup[key] = int(value.split()[0])
    return {"name": values["Name"], "rss_kib": int(values["VmRSS"].split()[0]),
            "anon_kib": int(values["RssAnon"].split()[0]), "pss_kib": rollup.get("Pss", 0),
            "shared_kib": rollup.get("Shared_Clean", 0) + rollup.get("Shared_Dirty", 0),
            "private_kib": rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
            "threads": int(values["Threads"])}


def largest_mappings(pid, count=12):
    """Resident KiB per mapped file (anonymous and special mappings by their
    bracketed name), largest first."""
    sizes, name = {}, None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else "[anonymous]"
            elif fields and fields[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(fields[1])
    top = sorted(sizes.items(), key=lambda item: -item[1])[:count]
    return [[os.path.basename(n) if n.startswith("/") else n, round(kib / 1024, 1)] for n, kib in top]


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                children.setdefault(proc_stat(int(entry))["ppid"], []).append(int(entry))
            except (OSError, IndexError):
                pass
    out, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


class Station:
    def __init__(self, args, index, printers, build_dir, label=""):
        self.name = "%d printers%s" % (printers, label)
        self.dir = os.path.join(args.work, "run", "station-%d" % index)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.env = dict(os.environ)
        for sub, var in (("home", "HOME"), ("data", "XDG_DATA_HOME"), ("config", "XDG_CONFIG_HOME"),
                         ("runtime", "XDG_RUNTIME_DIR")):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
            self.env[var] = os.path.join(self.dir, sub)
        self.env.pop("XDG_CURRENT_DESKTOP", None)
        self.station_id = "bench-station-%d" % index
        self.printers = [Printer() for _ in range(printers)]
        self.adapters = ["bench-%d-adapter-%02d" % (index, i) for i in range(printers)]
        seed = [os.path.join(build_dir, "bench", "bench_idle_seed"),
                os.path.join(self.env["XDG_DATA_HOME"], "com.zelmorant.station"), self.station_id]
        seed += ["%s=127.0.0.1:%d" % (a, p.port) for a, p in zip(self.adapters, self.printers)]
        subprocess.run(seed, check=True)
        self.proc = subprocess.Popen([os.path.join(build_dir, "zelmorant-station"), "--hidden"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.started = time.monotonic()
        self.last = None  # (time, station ticks, web ticks, request count, connections seen)
        self.seen_connections = set()

    def owns(self, request):
        headers = {k.lower(): v for k, v in request["headers"]}
        return headers.get("x-station-id") == self.station_id or headers.get("x-adapter-id") in self.adapters

    def sample(self, requests):
        now = time.monotonic()
        station = proc_status(self.proc.pid)
        station_ticks = proc_stat(self.proc.pid)["ticks"]
        web = []
        for pid in descendants(self.proc.pid):
            try:
                web.append((pid, proc_status(pid), proc_stat(pid)["ticks"]))
            except OSError:
                pass
        mine = [r for r in requests if self.owns(r)]
        return {"time": now, "station": station, "station_ticks": station_ticks, "web": web, "requests": mine,
                "mappings": largest_mappings(self.proc.pid)}

    def visible_windows(self):
        found = subprocess.run(["/usr/bin/xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid),
                                "--name", "^Zelmorant Station$"], capture_output=True, text=True)
        return found.stdout.split()

    def report(self, mark, s):
        web_ticks = sum(t for _, _, t in s["web"])
        prev = self.last
        self.last = (s["time"], s["station_ticks"], web_ticks, len(s["requests"]))
        seconds = s["time"] - prev[0]
        cpu = 100.0 * (s["station_ticks"] - prev[1]) / TICK / seconds
        web_cpu = 100.0 * (web_ticks - prev[2]) / TICK / seconds
        window = s["requests"][prev[3]:]
        calls = {}
        for r in window:
            key = r["method"] + " " + r["path"]
            calls[key] = calls.get(key, 0) + 1
        ids = {r["connection"] for r in window}
        new_connections = ids - self.seen_connections
        self.seen_connections |= ids
        web_rss = sum(st["rss_kib"] for _, st, _ in s["web"])
        web_pss = sum(st["pss_kib"] for _, st, _ in s["web"])
        return {
            "station": self.name, "minute": mark, "interval_s": round(seconds, 1),
            "cpu_pct": round(cpu, 3), "web_cpu_pct": round(web_cpu, 3),
            "rss_mib": round(s["station"]["rss_kib"] / 1024, 1), "web_rss_mib": round(web_rss / 1024, 1),
            "total_rss_mib": round((s["station"]["rss_kib"] + web_rss) / 1024, 1),
            "anon_mib": round(s["station"]["anon_kib"] / 1024, 1),
            "pss_mib": round(s["station"]["pss_kib"] / 1024, 1), "web_pss_mib": round(web_pss / 1024, 1),
            "shared_mib": round(s["station"]["shared_kib"] / 1024, 1),
            "private_mib": round(s["station"]["private_kib"] / 1024, 1),
            "largest_mappings_mib": s["mappings"],
            "threads": s["station"]["threads"],
            "web_processes": {st["name"]: round(st["rss_kib"] / 1024, 1) for _, st, _ in s["web"]},
            "calls_per_min": round(len(window) * 60 / seconds, 1),
            "calls": {k: round(v * 60 / seconds, 1) for k, v in sorted(calls.items())},
            "connections_used": len(ids), "connections_opened": len(new_connections),
            "visible_windows": len(self.visible_windows()),
        }

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def print_row(r):
    print("%-18s min %4.1f  cpu %6.3f%%  web cpu %6.3f%%  rss %6.1f MiB  web %6.1f MiB  total %6.1f MiB  "
          "threads %3d  calls/min %6.1f  connections used %d opened %d  visible %d"
          % (r["station"], r["minute"], r["cpu_pct"], r["web_cpu_pct"], r["rss_mib"], r["web_rss_mib"],
             r["total_rss_mib"], r["threads"], r["calls_per_min"], r["connections_used"],
             r["connections_opened"], r["visible_windows"]), flush=True)
    print("            anon %.1f MiB, shared %.1f MiB, private %.1f MiB, pss %.1f MiB, web pss %.1f MiB; "
          "calls/min by endpoint: %s; web processes (MiB): %s"
          % (r["anon_mib"], r["shared_mib"], r["private_mib"], r["pss_mib"], r["web_pss_mib"],
             json.dumps(r["calls"]), json.dumps(r["web_processes"])), flush=True)
    print("            station's largest mappings (MiB): %s"
          % ", ".join("%s %.1f" % (n, m) for n, m in r["largest_mappings_mib"]), flush=True)


def inner(args):
    cloud = Cloud(os.path.join(args.work, "cloud"), args.port)
    stations = []
    results = []
    try:
        builds = [(args.build, "")]
        if args.baseline_build:
            builds.append((args.baseline_build, " (base)"))
        for build_dir, label in builds:
            for n in args.printers:
                stations.append(Station(args, len(stations), n, build_dir, label))
        start = min(s.started for s in stations)
        time.sleep(max(0, start + WARM_UP - time.monotonic()))
        requests = cloud.requests()
        for s in stations:
            if s.proc.poll() is not None:
                sys.exit("the station with %s ended early" % s.name)
            first = s.sample(requests)
            s.last = (first["time"], first["station_ticks"], sum(t for _, _, t in first["web"]),
                      len(first["requests"]))
            s.seen_connections = {r["connection"] for r in first["requests"]}
            if not first["requests"]:
                sys.exit("the station with %s made no cloud call in its first minute" % s.name)
        for mark in args.marks:
            time.sleep(max(0, start + mark * 60 - time.monotonic()))
            requests = cloud.requests()
            for s in stations:
                row = s.report(mark, s.sample(requests))
                results.append(row)
                print_row(row)
    finally:
        for s in stations:
            s.stop()
        cloud.stop()
    with open(os.path.join(args.work, "results.json"), "w") as f:
        json.dump(results, f, indent=2)


def main():
    args = parse_args()
    if args.inner:
        inner(args)
    else:
        outer(args)


if __name__ == "__main__":
    main()
