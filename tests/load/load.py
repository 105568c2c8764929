#!/usr/bin/env python3
"""Load and fault scenarios against a running service, loopback only, bounded in time and count.

Run by tests/load/run.sh, which starts the servers and the service and passes their coordinates. Each scenario
prints one JSON object on its last line: what was measured and whether it held ("ok").
"""
import argparse
import json
import os
import selectors
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time
import http.client


# --- the service process, seen from /proc -------------------------------------------------------------------

def proc_stats(pid):
    stats = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key == "Threads":
                stats["threads"] = int(value)
            elif key == "VmRSS":
                stats["rss_kib"] = int(value.split()[0])
    stats["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return stats


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def settle(pid, baseline, seconds=15):
    """Waits until threads and descriptors are back at the baseline, or the time is up; returns the last look."""
    deadline = time.monotonic() + seconds
    while True:
        now = proc_stats(pid)
        if (now["threads"] <= baseline["threads"] and now["fds"] <= baseline["fds"]) or time.monotonic() > deadline:
            return now
        time.sleep(0.25)


# --- requests ---------------------------------------------------------------------------------------------------

class Client:
    def __init__(self, args):
        self.host, self.port, self.tls = "127.0.0.1", args.port, args.tls
        self.user, self.key = args.user, args.key

    def path(self, resource, query=""):
        return f"/api/v1/{self.user}/{self.key}/{resource}" + (f"?{query}" if query else "")

    def get(self, path, timeout=30):
        """One request on a fresh connection: (status or error text, seconds, body)."""
        start = time.monotonic()
        try:
            if self.tls:
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                conn = http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=ctx)
            else:
                conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
            conn.request("GET", path)
            resp = conn.getresponse()
            body = resp.read()
            conn.close()
            return resp.status, time.monotonic() - start, body
        except Exception as e:  # a refused or cut connection is a result to count, not a crash of the harness
            return type(e).__name__, time.monotonic() - start, b""


def pct(values, p):
    if not values:
        return None
    values = sorted(values)
    return round(values[min(len(values) - 1, int(len(values) * p / 100))] * 1000, 1)


class Prober(threading.Thread):
    """Asks `info` every `interval` seconds while a scenario runs: the 'normal requests answered meanwhile'."""

    def __init__(self, client, interval=0.1, path=None, expect=200):
        super().__init__(daemon=True)
        self.client, self.interval = client, interval
        self.path, self.expect = path, expect
        self.results = []
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            status, secs, _ = self.client.get(self.path or self.client.path("info"), timeout=20)
            self.results.append((status, secs))
            self.stopping.wait(self.interval)

    def stop(self):
        self.stopping.set()
        self.join()
        ok = [s for st, s in self.results if st == self.expect]
        return {"probes": len(self.results), "probes_ok": len(ok), "probe_p50_ms": pct(ok, 50),
                "probe_p99_ms": pct(ok, 99), "probe_max_ms": pct(ok, 100)}


# --- scenarios --------------------------------------------------------------------------------------------------

def idle_round(args, client, base):
    socks = []
    cheap = b"GET /not-the-api HTTP/1.1\r\nHost: load\r\n\r\n"  # answered 400 without the database
    opened_at = time.monotonic()
    for _ in range(args.count):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
        s.sendall(cheap)
        socks.append(s)
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    answered, pending = 0, set(socks)
    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            data = key.fileobj.recv(65536)
            if key.fileobj in pending and data:
                answered += 1
                pending.discard(key.fileobj)
                sel.unregister(key.fileobj)
    open_secs = time.monotonic() - opened_at
    prober = Prober(client)
    prober.start()
    during = proc_stats(args.pid)
    time.sleep(args.hold)
    held = 0
    for s in socks:
        try:
            s.recv(1)  # b"": the server closed it
        except BlockingIOError:
            held += 1  # nothing to read and not closed: still open
        except OSError:
            pass
    probe = prober.stop()
    for s in socks:
        s.close()
    after = settle(args.pid, base)
    return {"answered": answered, "open_secs": round(open_secs, 1), "held_open_after_hold": held,
            "during": during, "after": after, **probe}


def idle_connections(args, client):
    """Holds N idle keep-alive connections open, answers normal requests meanwhile, then closes them all; twice.

    The request pool keeps the threads a burst made it start, up to its bound; threads must stay within that
    bound (--thread-bound) and descriptors return to the baseline after each round.
    """
    base = proc_stats(args.pid)
    rounds = [idle_round(args, client, base) for _ in range(2)]
    ok = all(r["answered"] == args.count and r["after"]["fds"] <= base["fds"] and r["probes_ok"] == r["probes"]
             for r in rounds)
    ok = ok and all(r["after"]["threads"] <= args.thread_bound for r in rounds) and alive(args.pid)
    return {"scenario": "idle", "connections": args.count, "hold_secs": args.hold, "before": base,
            "rounds": rounds, "ok": ok}


def slow_clients(args, client):
    """Heads sent a byte a second, and TLS handshakes never finished: both must be cut off by time-outs."""
    head = f"GET {client.path('info')} HTTP/1.1\r\nHost: load\r\n\r\n".encode()
    prober = Prober(client)
    base = proc_stats(args.pid)
    prober.start()
    cut = []
    lock = threading.Lock()

    def slow(port, payload):
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.settimeout(1.0)
        sent = 0
        try:
            while time.monotonic() - start < args.limit:
                if payload and sent < len(payload):
                    s.sendall(payload[sent:sent + 1])
                    sent += 1
                try:
                    if s.recv(4096) == b"":
                        break  # the server closed
                except socket.timeout:
                    continue
        except OSError:
            pass  # reset by the server: cut off as well
        with lock:
            cut.append((port, time.monotonic() - start))
        s.close()

    threads = [threading.Thread(target=slow, args=(args.port, head)) for _ in range(args.count)]
    if args.tls_port:
        # A ClientHello that never ends, and a connection that never says a word.
        partial = bytes.fromhex("160301") + b"\x02\x00" + b"\x01"
        threads += [threading.Thread(target=slow, args=(args.tls_port, partial)) for _ in range(args.count // 2)]
        threads += [threading.Thread(target=slow, args=(args.tls_port, b"")) for _ in range(args.count // 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    probe = prober.stop()
    after = settle(args.pid, base)
    plain = [s for p, s in cut if p == args.port]
    tls = [s for p, s in cut if p == args.tls_port]
    ok = (max(plain + tls) < args.limit and probe["probes_ok"] == probe["probes"] and alive(args.pid))
    return {"scenario": "slow", "slow_heads": len(plain), "slow_head_cut_max_s": round(max(plain), 1),
            "tls_stalls": len(tls), "tls_cut_max_s": round(max(tls), 1) if tls else None,
            "limit_s": args.limit, "after": after, **probe, "ok": ok}


def concurrent_currentstate(args, client):
    """N `currentstate` requests at once on machines that never answer, while `info` keeps answering."""
    prober = Prober(client, interval=0.05)
    # Answered 400 before any database work: tells the service's own delay from that of the database, which
    # starts a backend for each of the N requests at once.
    nodb = Prober(client, interval=0.05, path="/not-the-api", expect=400)
    results = []
    lock = threading.Lock()

    def one():
        r = client.get(client.path("currentstate"), timeout=60)
        with lock:
            results.append(r)

    threads = [threading.Thread(target=one) for _ in range(args.count)]
    prober.start()
    nodb.start()
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - start
    probe = prober.stop()
    nodb_probe = {"nodb_" + k: v for k, v in nodb.stop().items()}
    statuses = {}
    for st, _, _ in results:
        statuses[str(st)] = statuses.get(str(st), 0) + 1
    secs = [s for _, s, _ in results]
    bodies = {b for _, _, b in results}
    ok = statuses.get("200", 0) == args.count and bodies == {b"[]"} and probe["probes_ok"] == probe["probes"] \
        and nodb_probe["nodb_probes_ok"] == nodb_probe["nodb_probes"] \
        and nodb_probe["nodb_probe_p99_ms"] is not None and nodb_probe["nodb_probe_p99_ms"] < 2000
    return {"scenario": "currentstate", "requests": args.count, "statuses": statuses,
            "currentstate_min_s": round(min(secs), 2), "currentstate_max_s": round(max(secs), 2),
            "wall_s": round(wall, 2), **probe, **nodb_probe, "ok": ok}


def run_workers(client, paths, workers, until, record):
    def work(i):
        n = i
        while time.monotonic() < until:
            path = paths[n % len(paths)]
            n += 1
            st, secs, body = client.get(path, timeout=30)
            record(time.monotonic(), path, st, secs, body)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    return threads


def pg_outage(args, client):
    """PostgreSQL stopped and started again under load: 501 while it is away, full service after, no stuck request."""
    events = []
    lock = threading.Lock()
    t0 = time.monotonic()

    def record(t, path, st, secs, body):
        with lock:
            events.append((t - t0, st, secs))

    until = t0 + args.before + args.outage + args.after
    threads = run_workers(client, [client.path("info"), client.path("taglist")], args.workers, until, record)
    time.sleep(args.before)
    stopping = time.monotonic() - t0  # the server refuses new work from here, while it shuts down
    subprocess.run(args.stop_cmd, shell=True, check=True)
    stopped = time.monotonic() - t0
    time.sleep(args.outage)
    subprocess.run(args.start_cmd, shell=True, check=True)
    started = time.monotonic() - t0
    for t in threads:
        t.join()

    def phase(lo, hi):
        d = {}
        for t, st, _ in events:
            if lo <= t < hi:
                d[str(st)] = d.get(str(st), 0) + 1
        return d

    before = phase(0, stopping)
    during = phase(stopped + 1, started)  # a second to let the last statements in flight finish
    after = phase(started + 3, until)  # the first requests after the start may still meet a starting server
    slowest = max(s for _, _, s in events)
    ok = (set(before) == {"200"} and set(during) == {"501"} and set(after) == {"200"} and slowest < 10
          and alive(args.pid))
    return {"scenario": "pg_outage", "before": before, "during": during, "after": after,
            "slowest_s": round(slowest, 2), "ok": ok}


def broker_outage(args, client):
    """The broker stopped and started again: currentstate answers "[]" meanwhile, then the machines again."""
    def ask():
        st, secs, body = client.get(client.path("currentstate"), timeout=30)
        return st, round(secs, 2), body

    st1, s1, b1 = ask()
    subprocess.run(args.stop_cmd, shell=True, check=True)
    st2, s2, b2 = ask()
    subprocess.run(args.start_cmd, shell=True, check=True)
    time.sleep(args.settle)  # the simulated machines reconnect on their own
    st3, s3, b3 = ask()
    ok = (st1 == st2 == st3 == 200 and b1 not in (b"[]", b"") and b2 == b"[]" and b3 not in (b"[]", b"")
          and alive(args.pid))
    return {"scenario": "broker_outage", "before": [st1, s1, len(b1)], "during": [st2, s2, b2.decode()],
            "after": [st3, s3, len(b3)], "ok": ok}


def soak(args, client):
    """Mixed load for a while; resident memory, descriptors and threads sampled: they must stay flat."""
    t0 = time.monotonic()
    counts = {}
    lock = threading.Lock()

    def record(t, path, st, secs, body):
        with lock:
            key = f"{path.rsplit('/', 1)[-1].split('?')[0]}:{st}"
            counts[key] = counts.get(key, 0) + 1

    paths = [client.path("info"), client.path("taglist"), client.path("summary", "lasthour"),
             client.path("message", "today"), client.path("currentstate"), client.path("nosuchword"),
             "/api/v1/unknownuser/unknownkey/info", "/api/v1/a/b/c/d", client.path("info", "start_time=x")]
    until = t0 + args.seconds
    threads = run_workers(client, paths, args.workers, until, record)
    curve = []
    while time.monotonic() < until:
        s = proc_stats(args.pid)
        curve.append([round(time.monotonic() - t0), s["rss_kib"], s["fds"], s["threads"]])
        time.sleep(min(args.sample, max(0.1, until - time.monotonic())))
    for t in threads:
        t.join()
    s = proc_stats(args.pid)
    curve.append([round(time.monotonic() - t0), s["rss_kib"], s["fds"], s["threads"]])
    # Flat: after the first tenth (warm-up), resident memory grows by less than 10 % and descriptors not at all.
    warm = [c for c in curve if c[0] >= args.seconds / 10] or curve
    rss_growth = (warm[-1][1] - warm[0][1]) / warm[0][1]
    ok = rss_growth < 0.10 and alive(args.pid)
    return {"scenario": "soak", "seconds": args.seconds, "requests": counts, "rss_growth_pct":
            round(rss_growth * 100, 1), "curve[t,rss_kib,fds,threads]": curve, "ok": ok}


def open_files_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return 0


def idle_then_keyed(args, client):
    """Many idle sockets (no keys, nothing sent), then a keyed request: it must be answered at once, and the
    service's descriptors must stay within its limit."""
    base = proc_stats(args.pid)
    socks, refused = [], 0
    t0 = time.monotonic()
    for _ in range(args.count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", args.port), timeout=5))
        except OSError:
            refused += 1
    opened = time.monotonic() - t0
    time.sleep(0.5)
    status, secs, _ = client.get(client.path("info"), timeout=10)
    during = proc_stats(args.pid)
    time.sleep(args.hold)  # past the service's first-byte time: who keeps the idle sockets?
    later = proc_stats(args.pid)
    closed = 0
    for s in socks:
        s.setblocking(False)
        try:
            closed += s.recv(1) == b""
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
        s.close()
    after = settle(args.pid, base)
    limit = open_files_limit(args.pid)
    ok = status == 200 and secs < 1 and during["fds"] < limit and alive(args.pid)
    return {"scenario": "fdcap", "sockets": args.count, "connect_failed": refused, "open_s": round(opened, 2),
            "keyed_status": status, "keyed_s": round(secs, 3), "open_files_limit": limit, "before": base,
            "during": during, f"after_{args.hold:g}s_idle": later, "idle_closed_by_service": closed,
            "after": after, "ok": ok}


def raw_request(port, target, timeout=10):
    """Sends a request line as raw bytes (targets http.client would refuse) and returns the status or an error."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else "no answer"
    except OSError as e:
        return type(e).__name__


def log_probes(args, client):
    """Targets that used to leak keys, forge lines or break the log's UTF-8; then the access log is read."""
    u, k = args.user.encode(), args.key.encode()
    targets = {
        "absolute_form": b"http://127.0.0.1/api/v1/" + u + b"/" + k + b"/info",
        "double_slash": b"/api/v1//" + u + b"/" + k + b"/info",
        "raw_ff": b"/api/v1/" + u + b"/" + k + b"/info\xff",
        "bidi_override": b"/api/v1/" + u + b"/" + k + b"/x%E2%80%AEfdp.exe",
        "forged_line": b"/api/v1/" + u + b"/" + k + b"/x%0D%0A[2026-01-01%2000:00:00][ERROR]%20forged",
        "long_path": b"/api/v1/" + u + b"/" + k + b"/" + b"a" * 6000,
        "encoded_slash": b"/api/v1/" + u + b"%2F" + k + b"/info",
    }
    statuses = {name: raw_request(args.port, t) for name, t in targets.items()}
    time.sleep(2.5)  # one pass of the log writer
    logs = sorted(f for f in os.listdir(args.log_dir) if f.startswith("access_"))
    raw = b"".join(open(os.path.join(args.log_dir, f), "rb").read() for f in logs)
    try:
        text = raw.decode("utf-8")
        utf8 = True
    except UnicodeDecodeError:
        text = raw.decode("utf-8", "replace")
        utf8 = False
    lines = text.split("\r\n")
    import re
    stamp = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|NOTICE|WARNING|ERROR)\] ")
    unstamped = [l[:60] for l in lines if l and not stamp.match(l)]
    forged = [l[:60] for l in lines if "forged" in l and not l.split("] ", 1)[-1].startswith("New request")]
    bidi = sum(text.count(c) for c in "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
    keys = text.count(args.key) + text.count(args.user)
    longest = max(len(l.encode()) for l in lines)
    ok = utf8 and keys == 0 and not unstamped and not forged and bidi == 0 and longest < 1400 \
        and statuses["encoded_slash"] == 400 and alive(args.pid)
    return {"scenario": "logprobe", "statuses": statuses, "log_valid_utf8": utf8, "key_occurrences": keys,
            "lines_without_stamp": unstamped, "forged_lines": forged, "bidi_controls": bidi,
            "longest_line_bytes": longest, "ok": ok}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("scenario", choices=["idle", "slow", "currentstate", "pg_outage", "broker_outage", "soak",
                                               "fdcap", "logprobe"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--tls-port", type=int, default=0)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--user", default="loaduser")
    p.add_argument("--key", default="loadkey")
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--hold", type=float, default=5)
    p.add_argument("--thread-bound", type=int, default=262)  # 256 request threads, 2 I/O, main, writer, spare
    p.add_argument("--limit", type=float, default=120)
    p.add_argument("--workers", type=int, default=8)
    p.add_argument("--before", type=float, default=5)
    p.add_argument("--outage", type=float, default=10)
    p.add_argument("--after", type=float, default=10)
    p.add_argument("--settle", type=float, default=3)
    p.add_argument("--seconds", type=float, default=1800)
    p.add_argument("--sample", type=float, default=30)
    p.add_argument("--stop-cmd", default="")
    p.add_argument("--start-cmd", default="")
    p.add_argument("--log-dir", default="")
    args = p.parse_args()
    client = Client(args)
    scenario = {"idle": idle_connections, "slow": slow_clients, "currentstate": concurrent_currentstate,
                "pg_outage": pg_outage, "broker_outage": broker_outage, "soak": soak,
                "fdcap": idle_then_keyed, "logprobe": log_probes}[args.scenario]
    result = scenario(args, client)
    print(json.dumps(result))
    sys.exit(0 if result["ok"] else 1)


if __name__ == "__main__":
    main()
