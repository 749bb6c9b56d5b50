#!/usr/bin/env python3
"""Burns under load: WRITERS virtual writers burning a session of MB megabytes each on the fly
at pace 1 (the speed of a real drive), all at once, first while 4 clients upload 256 MB each at
full speed, wrk loads the status page with 50 connections and 500 idle native connections are
open, then the same burns alone (the same sessions, reopened, all writers at once with nothing
else running). Then a burst of 5,000 connections at once. Prints one table: per writer the
underruns, the minimum drive buffer and fifo fill and the wall time loaded against alone; the status
page's requests per second against nginx serving the same page (both measured during the load,
one after the other, with wrk's socket errors, first with keep-alive off: wrk asks
"Connection: close", so both close after each answer; then with keep-alive on for both); the burst's answers, latencies and the daemon's
threads and memory before and after.

  bench/burn_under_load.py [MB] [WRITERS] [--dvd] [--label TEXT] [--burst-only]
    MB       size of each writer's session (default 200)
    WRITERS  1..10 (default 10, the most the daemon drives)
    --dvd    DVD+R at 16x instead of CD-R at 52x
    --burst-only  only the burst, against a daemon just started with the same configuration
                  (no burns, no load; wrk and nginx are not needed)

Environment: UPLOAD_MB (256), UPLOADERS (4), IDLE (500), WRK_CONNECTIONS (50), BURST (5000),
BURSTS (1; with --burst-only, so many bursts one after the other, each measured), PORT (12711),
KILNHOST (the daemon binary), TOOLS (the virtual drive's programs), CATALOGUE (on: every disc
hashed into the disc catalogue in the log directory, as installed; off: no catalogue).
bench/burn_under_load.sh runs it on all cores and on 2 (taskset -c 0,1).
wrk and nginx come from scripts/setup.sh --with-bench.
"""

import os
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("KILNHOST", os.path.join(HERE, "build/src/daemon/Kilnhost"))
TOOLS = os.environ.get("TOOLS", os.path.join(HERE, "build/tools/bin"))
PORT = int(os.environ.get("PORT", "12711"))
NGINX_PORT = PORT + 1
UPLOAD_MB = int(os.environ.get("UPLOAD_MB", "256"))
UPLOADERS = int(os.environ.get("UPLOADERS", "4"))
IDLE = int(os.environ.get("IDLE", "500"))
WRK_CONNECTIONS = int(os.environ.get("WRK_CONNECTIONS", "50"))
BURST = int(os.environ.get("BURST", "5000"))
BURSTS = int(os.environ.get("BURSTS", "1"))
CHUNK = 8 << 20


def die(text):
    print("bench: " + text, file=sys.stderr)
    sys.exit(2)


def note(text):
    print("  [" + time.strftime("%H:%M:%S") + "] " + text, file=sys.stderr, flush=True)


class Client:
    """One native connection: a line per command, a final OK or ERR line per reply."""

    def __init__(self, timeout=300):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.sock.sendall(b"KILN\n")
        self.greeting = self.reply()

    def line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed by the daemon")
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", "replace").rstrip("\r")

    def reply(self):
        lines = []
        while True:
            line = self.line()
            kind = line.split(" ", 1)[0]
            if kind in ("OK", "ERR"):
                return kind == "OK", line, lines
            lines.append(line)

    def command(self, text, data=None):
        self.sock.sendall(text.encode() + b"\n")
        if data is not None:
            view = memoryview(data)
            self.sock.sendall(view)
        return self.reply()

    def must(self, text, data=None):
        ok, line, lines = self.command(text, data)
        if not ok:
            raise RuntimeError("%s: %s" % (text.split(" ")[0], line))
        return lines

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "RssAnon"):
                out[key] = int(value.split()[0])
    return out


def listen_drops():
    """The kernel's counts of connections lost at a full listen queue (all sockets)."""
    with open("/proc/net/netstat") as f:
        lines = [l.split() for l in f if l.startswith("TcpExt:")]
    values = dict(zip(lines[0][1:], (int(v) for v in lines[1][1:])))
    return values.get("ListenOverflows", 0), values.get("ListenDrops", 0)


def wait_port(port, seconds=10):
    until = time.time() + seconds
    while time.time() < until:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    die("nothing listens on port %d" % port)


def upload(client, name, megabytes, chunk):
    """A session NAME of MB megabytes in files of CHUNK bytes (the last one shorter)."""
    client.must("newSession " + name)
    total = megabytes << 20
    done = 0
    n = 0
    while done < total:
        size = min(len(chunk), total - done)
        client.must("putFile f%03d.bin %d 644 0" % (n, size), memoryview(chunk)[:size])
        done += size
        n += 1


def run_wrk(url, duration, keep_alive):
    """wrk on URL; without KEEP_ALIVE every request asks the server to close after its answer."""
    close = [] if keep_alive else ["-H", "Connection: close"]
    out = subprocess.run(["wrk", "-t", "4", "-c", str(WRK_CONNECTIONS), "-d", "%ds" % duration]
                         + close + [url], capture_output=True, text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "errors": tuple(int(x) for x in errors.groups()) if errors else (0, 0, 0, 0),
        "non2xx": int(non2xx.group(1)) if non2xx else 0,
    }


def burst(count, limit_s=2.0, give_up_s=20.0):
    """COUNT connections opened at once, each sending the method word; the time from its
    connect() call to the first final line (OK: greeting, ERR: too many users or another
    refusal). Returns the counts and latencies."""
    sel = selectors.DefaultSelector()
    socks = []
    start = {}
    result = {"ok": 0, "too_many": 0, "other_err": 0, "refused": 0, "reset": 0, "closed": 0,
              "timeout": 0, "late": 0, "lat": []}
    bufs = {}
    t0 = time.monotonic()
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        start[s] = time.monotonic()
        rc = s.connect_ex(("127.0.0.1", PORT))
        if rc not in (0, 115):  # EINPROGRESS
            result["refused"] += 1
            s.close()
            continue
        socks.append(s)
        bufs[s] = b""
        sel.register(s, selectors.EVENT_WRITE)
    pending = set(socks)
    sent = set()
    while pending and time.monotonic() - t0 < give_up_s:
        for key, ev in sel.select(timeout=0.2):
            s = key.fileobj
            if s not in sent:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    result["refused"] += 1
                    pending.discard(s)
                    sel.unregister(s)
                    continue
                try:
                    s.send(b"KILN\n")
                except OSError:
                    result["reset"] += 1
                    pending.discard(s)
                    sel.unregister(s)
                    continue
                sent.add(s)
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                result["reset"] += 1
                pending.discard(s)
                sel.unregister(s)
                continue
            if not data:
                result["closed"] += 1
                pending.discard(s)
                sel.unregister(s)
                continue
            bufs[s] += data
            for line in bufs[s].split(b"\n"):
                if line.startswith(b"OK") or line.startswith(b"ERR"):
                    latency = time.monotonic() - start[s]
                    result["lat"].append(latency)
                    if latency > limit_s:
                        result["late"] += 1
                    if line.startswith(b"OK"):
                        result["ok"] += 1
                    elif b"users" in line:
                        result["too_many"] += 1
                    else:
                        result["other_err"] += 1
                    pending.discard(s)
                    sel.unregister(s)
                    break
    result["timeout"] = len(pending)
    for s in socks:
        s.close()
    sel.close()
    return result


def measure_burst(daemon):
    """The burst with the daemon's threads and memory before it and 5 s after it."""
    before = proc_status(daemon.pid)
    note("burst of %d connections" % BURST)
    drops_before = listen_drops()
    b = burst(BURST)
    drops_after = listen_drops()
    time.sleep(5)
    b["before"] = before
    b["after"] = proc_status(daemon.pid)
    b["drops"] = (drops_after[0] - drops_before[0], drops_after[1] - drops_before[1])
    b["alive"] = daemon.poll() is None
    return b


def print_burst(b):
    """The burst's lines of the table; true when every connection was answered within 2 s."""
    lat = sorted(b["lat"])
    pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] if lat else 0
    before, after = b["before"], b["after"]
    print("burst of %d connections at once:" % BURST)
    print("  answered %d (greeting %d, too many users %d, other ERR %d); within 2 s: %d; later: %d"
          % (len(lat), b["ok"], b["too_many"], b["other_err"], len(lat) - b["late"], b["late"]))
    print("  no answer within 20 s: %d, refused %d, reset %d, closed without a line %d"
          % (b["timeout"], b["refused"], b["reset"], b["closed"]))
    if lat:
        print("  latency: median %.3f s, 99%% %.3f s, max %.3f s (target: every one <= 2 s)"
              % (pct(0.5), pct(0.99), lat[-1]))
    print("  kernel during the burst (whole machine): listen queue overflows %d, drops %d"
          % (b["drops"][0], b["drops"][1]))
    print("  daemon threads %d before, %d 5 s after; VmRSS %d kB before, %d kB after (of it "
          "anonymous %d kB, %d kB)%s"
          % (before["Threads"], after["Threads"], before["VmRSS"], after["VmRSS"],
             before["RssAnon"], after["RssAnon"], "" if b["alive"] else "; THE DAEMON DIED"))
    return len(lat) == BURST and b["late"] == 0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    dvd = "--dvd" in sys.argv
    burst_only = "--burst-only" in sys.argv
    label = ""
    if "--label" in sys.argv:
        i = sys.argv.index("--label")
        label = sys.argv[i + 1]
        args = [a for a in args if a != label]
    megabytes = int(args[0]) if len(args) > 0 else 200
    writers = int(args[1]) if len(args) > 1 else 10
    if not 1 <= writers <= 10:
        die("WRITERS must be 1..10")
    for tool in () if burst_only else ("wrk", "nginx"):
        if shutil.which(tool) is None:
            die(tool + " is missing (scripts/setup.sh --with-bench)")
    if not os.access(BINARY, os.X_OK):
        die("build %s first" % BINARY)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(BURST + IDLE + 200, 8192)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    kind, speed = ("DVD+R", 16) if dvd else ("CD-R", 52)

    work = tempfile.mkdtemp(prefix="burn-under-load.")
    os.chmod(work, 0o755)
    for d in ("conf", "spool", "log", "home", "export", "www", "vdrive"):
        os.makedirs(os.path.join(work, d))
    os.chmod(os.path.join(work, "www"), 0o755)
    procs = []

    def cleanup():
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if os.environ.get("KEEP"):
            print("bench: kept " + work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)

    try:
        env = dict(os.environ)
        env["KilnhostVdrive"] = os.path.join(work, "vdrive")
        env["PATH"] = TOOLS + ":" + env["PATH"]
        vd = lambda *a: subprocess.run([os.path.join(TOOLS, "kiln-vdrive")] + list(a), env=env,
                                       check=True, capture_output=True, text=True).stdout
        with open(os.path.join(work, "vdrive/drives"), "w") as f:
            for i in range(writers):
                f.write("%s writer 'KILN' 'DVD+RW VD-100' '1.00' CD-R,CD-RW,DVD+R,DVD+RW\n" % address(i))
        vd("reset")
        vd("set", "autoload", "on")
        vd("set", "pace", "1")
        vd("set", "medium", kind)
        shutil.copytree(os.path.join(HERE, "share"), os.path.join(work, "conf"), dirs_exist_ok=True)
        session_mb = max(megabytes, UPLOAD_MB)
        config = "\n".join([
            "portNo=%d" % PORT,
            "spoolDir=%s/spool" % work, "logDir=%s/log" % work, "homeDir=%s/home" % work,
            "exportDir=%s/export" % work,
            "user=" + subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip(),
            "group=" + subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip(),
            "simulation=true",
            "CDwriters=" + ";".join(address(i) for i in range(writers)),
            "mkisofsPath=%s/mkisofs-vdrive" % TOOLS,
            "setSchedulerPath=%s/setScheduler" % TOOLS,
            "verifyPath=%s/Kilncheck" % TOOLS,
            "maxOpenConnections=%d" % (IDLE + writers + UPLOADERS + WRK_CONNECTIONS + 50),
            "maxSpeed=%d" % speed, "defaultSpeed=%d" % speed,
            "maxMBytesPerSession=%d" % (session_mb + 100),
            "maxMBytesInSpoolDir=%d" % (writers * megabytes + UPLOADERS * UPLOAD_MB + 1000),
            "maxOpenSessions=%d" % (writers + UPLOADERS + 2),
            "waitForCD=1",
        ] + (["catalogue="] if os.environ.get("CATALOGUE", "on") == "off" else [])) + "\n"
        with open(os.path.join(work, "conf/config"), "w") as f:
            f.write(config)
        denv = dict(env)
        denv["KilnhostConfig"] = os.path.join(work, "conf/config")
        denv["pidFile"] = os.path.join(work, "pid")
        daemon = subprocess.Popen([BINARY, "--fg"], env=denv, stdout=open(os.path.join(work, "daemon.out"), "w"),
                                  stderr=subprocess.STDOUT)
        procs.append(daemon)
        wait_port(PORT)

        if burst_only:
            time.sleep(2)
            runs = [measure_burst(daemon) for _ in range(BURSTS)]
            print()
            print("burst against a daemon just started%s (maxOpenConnections %d); %d CPUs usable"
                  % (" (" + label + ")" if label else "",
                     IDLE + writers + UPLOADERS + WRK_CONNECTIONS + 50, len(os.sched_getaffinity(0))))
            met = True
            for n, b in enumerate(runs):
                if BURSTS > 1:
                    print("run %d of %d:" % (n + 1, BURSTS))
                met = print_burst(b) and met
            print("target: burst answered within 2 s each %s" % ("met" if met else "MISSED"))
            return

        # The status page as the daemon renders it, for nginx to serve as a static file.
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(b"GET /status.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        page = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            page += d
        s.close()
        body = page.split(b"\r\n\r\n", 1)[-1]
        if not body:
            die("the daemon sent no status page")
        with open(os.path.join(work, "www/status.html"), "wb") as f:
            f.write(body)
        os.chmod(os.path.join(work, "www/status.html"), 0o644)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write("""daemon off;
worker_processes auto;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 1024; }
http {
  default_type text/html;
  access_log off;
  server { listen 127.0.0.1:%(p)d; root %(w)s/www; }
}
""" % {"w": work, "p": NGINX_PORT})
        nginx = subprocess.Popen(["nginx", "-c", work + "/nginx.conf", "-p", work],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(NGINX_PORT)

        base = proc_status(daemon.pid)
        # The writers' sessions, uploaded untimed, all at once.
        chunk = bytes(range(256)) * (CHUNK // 256)
        burners = []
        errors = []

        def prepare(i):
            try:
                c = Client()
                c.must("setProtocol 1")
                upload(c, "burn%d" % i, megabytes, chunk)
                burners.append((i, c))
            except Exception as e:  # noqa: BLE001 - reported in the table
                errors.append("writer session %d: %s" % (i, e))

        note("uploading %d sessions of %d MB" % (writers, megabytes))
        ts = [threading.Thread(target=prepare, args=(i,)) for i in range(writers)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        burners.sort()
        if errors:
            for e in errors:
                print(e, file=sys.stderr)
            die("the sessions could not be prepared")

        def burn_all(results, reopen):
            def one(i, c):
                try:
                    if reopen:
                        c.must("openSession burn%d" % i)
                    # A session's options, set anew after it is opened.
                    # setSpeed takes 1..50: 52x comes from the configuration's defaultSpeed.
                    if speed <= 50:
                        c.must("setSpeed %d" % speed)
                    if dvd:
                        c.must("setMedium DVD+R")
                    # The volume name tells which disc in the output tray is whose.
                    c.must("setVolumeID BURN%d" % i)
                    t = time.monotonic()
                    ok, line, lines = c.command("burnSession")
                    results[i] = (ok, time.monotonic() - t, line, lines)
                except Exception as e:  # noqa: BLE001
                    results[i] = (False, 0.0, str(e), [])
            ths = [threading.Thread(target=one, args=b) for b in burners]
            for t in ths:
                t.start()
            return ths

        # --- loaded ---
        note("opening %d idle native connections" % IDLE)
        idle = []
        idle_failed = 0
        for _ in range(IDLE):
            try:
                c = Client(timeout=15)
                if not c.greeting[0]:
                    idle_failed += 1
                idle.append(c)
            except Exception:  # noqa: BLE001
                idle_failed += 1
        loaded_threads = proc_status(daemon.pid)
        note("loaded burns")
        loaded = {}
        ths = burn_all(loaded, reopen=False)
        up_results = []

        def uploader(k):
            try:
                c = Client()
                c.must("setProtocol 1")
                t = time.monotonic()
                upload(c, "up%d" % k, UPLOAD_MB, chunk)
                up_results.append((True, time.monotonic() - t))
                c.close()
            except Exception as e:  # noqa: BLE001
                up_results.append((False, str(e)))
        ups = [threading.Thread(target=uploader, args=(k,)) for k in range(UPLOADERS)]
        for t in ups:
            t.start()
        # The burns last about MB / (speed * 150 KiB/s); wrk takes the daemon, then nginx, with
        # keep-alive off and then on, each for a little under a quarter of that, all while the
        # burns run.
        rate = speed * (1385000 if dvd else 153600)
        expected = (megabytes << 20) / rate
        duration = max(2, int(expected * 0.2))
        pages = {}
        for keep_alive in (False, True):
            pages[keep_alive] = (
                run_wrk("http://127.0.0.1:%d/status.html" % PORT, duration, keep_alive),
                run_wrk("http://127.0.0.1:%d/status.html" % NGINX_PORT, duration, keep_alive))
        for t in ups + ths:
            t.join()

        idle_alive = 0
        for c in idle:
            try:
                c.sock.setblocking(False)
                d = c.sock.recv(1)
                if d:
                    idle_alive += 1
            except BlockingIOError:
                idle_alive += 1
            except OSError:
                pass
            c.close()
        manifests_loaded = read_manifests(os.path.join(work, "vdrive/out"))

        # --- alone ---
        note("the same burns alone")
        alone = {}
        for t in burn_all(alone, reopen=True):
            t.join()

        manifests_all = read_manifests(os.path.join(work, "vdrive/out"))
        seen = {m["name"] for m in manifests_loaded}
        manifests_alone = [m for m in manifests_all if m["name"] not in seen]
        for _, c in burners:
            c.close()

        # --- burst ---
        time.sleep(2)
        b = measure_burst(daemon)

        # --- the table ---
        print()
        print("burn under load%s: %d writers, %d MB each on the fly, %s at %dx, pace 1; %d CPUs usable"
              % (" (" + label + ")" if label else "", writers, megabytes, kind, speed,
                 len(os.sched_getaffinity(0))))
        print("load: %d uploads of %d MB, wrk %d connections on /status.html, %d idle native connections"
              % (UPLOADERS, UPLOAD_MB, WRK_CONNECTIONS, IDLE))
        print()
        print("%-6s | %-7s %-8s %-8s %-8s %-8s | %-7s %-8s %-8s %-8s %-8s | %-6s" % (
            "", "loaded", "", "", "", "", "alone", "", "", "", "", "wall"))
        print("%-6s | %-7s %-8s %-8s %-8s %-8s | %-7s %-8s %-8s %-8s %-8s | %-6s" % (
            "burn", "writer", "underrun", "min buf", "min fifo", "wall s", "writer", "underrun",
            "min buf", "min fifo", "wall s", "ratio"))
        by_volume = lambda ms: {m["volume"]: m for m in ms}
        ml = by_volume(manifests_loaded)
        ma = by_volume(manifests_alone)
        worst = 0.0
        total_underruns = 0
        unknown = 0
        failures = 0
        for i, _ in burners:
            cells = []
            walls = []
            for results, ms in ((loaded, ml), (alone, ma)):
                ok, wall, line, _ = results.get(i, (False, 0.0, "no result", []))
                m = ms.get("BURN%d" % i)
                if not ok:
                    failures += 1
                    cells.append("%-43s" % ("FAILED: " + line)[:43])
                    continue
                walls.append(wall)
                if m is None or m["underruns"] < 0:
                    unknown += 1
                    cells.append("%-7s %-8s %-8s %-8s %-8.2f" % (m["drive"] if m else "?", "?", "?",
                                                                "?", wall))
                else:
                    total_underruns += m["underruns"]
                    cells.append("%-7s %-8d %-8s %-8s %-8.2f" % (
                        m["drive"], m["underruns"], "%d%%" % m["minfill"],
                        "%d%%" % m["minfifo"] if m["minfifo"] >= 0 else "?", wall))
            ratio = walls[0] / walls[1] if len(walls) == 2 and walls[1] > 0 else None
            if ratio is not None:
                worst = max(worst, ratio)
            print("%-6s | %s | %s | %s" % ("burn%d" % i, cells[0], cells[1],
                                           "%.3f" % ratio if ratio is not None else "-"))
        lw = max((r[1] for r in loaded.values() if r[0]), default=0.0)
        aw = max((r[1] for r in alone.values() if r[0]), default=0.0)
        print("longest burn: loaded %.2f s, alone %.2f s; worst ratio %.3f (target <= 1.05)"
              % (lw, aw, worst))
        print("underruns in all: %d (target 0); failed burns: %d; burns without a buffer record: %d"
              % (total_underruns, failures, unknown))
        print()
        pages_met = True
        for keep_alive in (False, True):
            ours, theirs = pages[keep_alive]
            ratio = ours["rps"] / theirs["rps"] if theirs["rps"] else 0
            pages_met = pages_met and ratio >= 0.5 and ours["errors"][3] == 0
            print("status page under load (wrk %d connections, %d s each, keep-alive %s):"
                  % (WRK_CONNECTIONS, duration, "on" if keep_alive else "off"))
            for name, r in (("Kilnhost", ours), ("nginx", theirs)):
                print("  %-9s %9.0f requests/s, socket errors connect %d read %d write %d timeout %d, non-2xx %d"
                      % ((name, r["rps"]) + r["errors"] + (r["non2xx"],)))
            print("  ratio Kilnhost / nginx: %.2f (target >= 0.5, 0 time-outs)" % ratio)
        ups_ok = [u[1] for u in up_results if u[0]]
        ups_bad = [u[1] for u in up_results if not u[0]]
        print("uploads: %d of %d done%s%s" % (
            len(ups_ok), UPLOADERS,
            ", %.0f MB/s each on average" % (UPLOAD_MB / (sum(ups_ok) / len(ups_ok))) if ups_ok else "",
            "; failed: " + "; ".join(ups_bad) if ups_bad else ""))
        print("idle native connections: %d opened with a greeting OK, %d failed or refused, %d still open after the burns"
              % (len(idle) - idle_failed, idle_failed + (IDLE - len(idle)), idle_alive))
        print("daemon threads: %d at start, %d with the idle connections open" % (base["Threads"], loaded_threads["Threads"]))
        print()
        verdict = lambda ok: "met" if ok else "MISSED"
        burst_met = print_burst(b)
        print()
        print("targets: no underrun %s; loaded wall <= 1.05 x alone %s; status page >= 0.5 x nginx "
              "(keep-alive off and on) with 0 time-outs %s; burst answered within 2 s each %s"
              % (verdict(total_underruns == 0 and failures == 0 and unknown == 0),
                 verdict(failures == 0 and 0 < worst <= 1.05),
                 verdict(pages_met),
                 verdict(burst_met)))
    finally:
        cleanup()


def address(i):
    """Writer I's address: a bus has eight targets, so the ninth writer is on the next bus."""
    return "%d,%d,0" % (i // 8, i % 8)


def writer_of(line):
    m = re.search(r"\b(\d+,\d+,\d+)\b", line)
    return m.group(1) if m else None


def read_manifests(out):
    """The output tray's manifests in the order written: drive, underruns, min buffer and fifo fill."""
    found = []
    if not os.path.isdir(out):
        return found
    for name in sorted(os.listdir(out)):
        if not name.endswith(".txt"):
            continue
        with open(os.path.join(out, name)) as f:
            text = f.read()
        drive = re.search(r"(\d+,\d+,\d+)", text)
        buf = re.search(r"underruns (\d+), BURN-Free \w+, min drive buffer fill (\d+)%", text)
        fifo = re.search(r"min fifo fill (\d+)%", text)
        volume = ""
        image = os.path.join(out, name[:-4] + ".iso")
        if os.path.isfile(image):
            with open(image, "rb") as f:
                f.seek(16 * 2048 + 40)
                volume = f.read(32).decode("ascii", "replace").strip()
        found.append({"name": name, "drive": drive.group(1) if drive else "?", "volume": volume,
                      "underruns": int(buf.group(1)) if buf else -1,
                      "minfill": int(buf.group(2)) if buf else -1,
                      "minfifo": int(fifo.group(1)) if fifo else -1, "text": text})
    return found


if __name__ == "__main__":
    main()
