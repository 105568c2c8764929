#!/usr/bin/env python3
"""Database-side probes against a running service on the demo data, loopback only, bounded in count and time.

Run by tests/load/db_probes.sh, which starts PostgreSQL with the demo installation and the service (default
mode and reuse mode) and passes their coordinates. Each probe prints one JSON line: the figures and whether the
condition held ("ok").
"""
import argparse
import json
import socket
import subprocess
import sys
import threading
import time
import http.client
import uuid


def get(port, path, timeout=60, source=None):
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        conn.close()
        return resp.status, time.monotonic() - start, len(body)
    except Exception as e:  # a cut connection is a result to count
        return type(e).__name__, time.monotonic() - start, 0


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    """Reads a number every `interval` seconds while a probe runs and keeps the largest."""

    def __init__(self, read, interval=0.05):
        super().__init__(daemon=True)
        self.read, self.interval, self.peak, self.stopping = read, interval, 0, threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.peak = max(self.peak, self.read())
            except Exception:
                pass
            self.stopping.wait(self.interval)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.peak


def psql(args, sql):
    out = subprocess.run(["psql", "-X", "-At", "-h", "127.0.0.1", "-p", str(args.pg_port), "-U", "postgres",
                          "-d", "postgres", "-c", sql], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def service_sessions(args):
    # Established client connections to PostgreSQL's port, read from /proc/net/tcp (cheap enough to sample
    # every few milliseconds); during the flood only the service connects there.
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "01" and int(fields[2].rsplit(":", 1)[1], 16) == args.pg_port:
                        count += 1
        except FileNotFoundError:
            pass
    return count


def running_statements(args):
    return int(psql(args, "select count(*) from pg_stat_activity where datname = 'velnor' and state = 'active' "
                          "and pid <> pg_backend_pid()"))


def path(args, resource, query=""):
    return f"/api/v1/{args.user}/{args.key}/{resource}" + (f"?{query}" if query else "")


def keyflood(args):
    """600 invented-key requests, 300 at once, from this address; a keyed request sent during the flood."""
    get(args.port, path(args, "info"))  # the keyed client has been served before
    sessions = Sampler(lambda: service_sessions(args), 0.005)
    sessions.start()
    statuses, lock = {}, threading.Lock()
    pending = list(range(600))

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                pending.pop()
            st, _, _ = get(args.port, f"/api/v1/{uuid.uuid4().hex}/{uuid.uuid4().hex}/summary?today", 30)
            with lock:
                statuses[st] = statuses.get(st, 0) + 1

    threads = [threading.Thread(target=worker) for _ in range(300)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    keyed = get(args.port, path(args, "info"))
    # A client at another address, whose keys the service has not seen before.
    other = get(args.port, path(args, "taglist"), source="127.0.0.2")
    for t in threads:
        t.join()
    peak = sessions.stop()
    ok = keyed[0] == 200 and keyed[1] < 1.0 and other[0] == 200 and other[1] < 1.0 and peak <= args.cap
    return {"probe": "keyflood", "ok": ok, "statuses": {str(k): v for k, v in statuses.items()},
            "keyed_status": keyed[0], "keyed_s": round(keyed[1], 3), "other_address_status": other[0],
            "other_address_s": round(other[1], 3), "peak_sessions": peak, "cap": args.cap}


def heavy(args, label, query):
    """Eight parallel heavy summaries; resident memory sampled; info asked meanwhile."""
    base = rss_kib(args.pid)
    rss = Sampler(lambda: rss_kib(args.pid), 0.02)
    rss.start()
    results = [None] * 8

    def one(i):
        results[i] = get(args.port, path(args, "summary", query), 120)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    others = []
    while any(t.is_alive() for t in threads):
        others.append(get(args.port, path(args, "info"), 30))
        time.sleep(0.1)
    for t in threads:
        t.join()
    peak = rss.stop()
    ok = all(r[0] == 200 for r in results) and all(o[0] == 200 for o in others)
    return {"probe": label, "ok": ok, "statuses": [r[0] for r in results],
            "body_bytes": results[0][2], "slowest_s": round(max(r[1] for r in results), 2),
            "rss_before_kib": base, "rss_peak_kib": peak, "rss_after_kib": rss_kib(args.pid),
            "others": len(others), "others_ok": sum(1 for o in others if o[0] == 200),
            "others_max_s": round(max((o[1] for o in others), default=0), 3)}


def abandon(args):
    """Ten heavy requests whose clients hang up after 0.1 s; a second later no statement may still run."""
    running = Sampler(lambda: running_statements(args), 0.02)
    running.start()
    socks = []
    for _ in range(10):
        s = socket.create_connection(("127.0.0.1", args.port))
        q = path(args, "summary", args.heavy_query)
        s.sendall(f"GET {q} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        socks.append(s)
    time.sleep(0.1)
    for s in socks:
        s.close()
    time.sleep(1.0)
    peak = running.stop()
    # From a second after the hang-up, for three more seconds: a statement still running (or one that starts
    # only now, its backend slow to start) is work nobody waits for.
    late = 0
    until = time.monotonic() + 3.0
    while time.monotonic() < until:
        late = max(late, running_statements(args))
        time.sleep(0.05)
    return {"probe": "abandon", "ok": late == 0, "peak_running_first_s": peak, "running_from_1s_to_4s": late}


def reusetz(args):
    """Twelve concurrent date-word requests in reuse mode (pool_size 4)."""
    results = [None] * 12

    def one(i):
        results[i] = get(args.port, path(args, "summary", "today"), 30)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    statuses = [r[0] for r in results]
    return {"probe": "reusetz", "ok": all(s == 200 for s in statuses), "statuses": statuses,
            "slowest_s": round(max(r[1] for r in results), 2)}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("probe", choices=["keyflood", "heavy_month", "heavy_50y", "abandon", "reusetz"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--pg-port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--cap", type=int, default=32)
    p.add_argument("--month-query", default="")
    p.add_argument("--heavy-query", default="start_time=1990-01-01T00:00:00&end_time=2040-01-01T00:00:00")
    args = p.parse_args()
    if args.probe == "keyflood":
        out = keyflood(args)
    elif args.probe == "heavy_month":
        out = heavy(args, "heavy_month", args.month_query)
    elif args.probe == "heavy_50y":
        out = heavy(args, "heavy_50y", args.heavy_query)
    elif args.probe == "abandon":
        out = abandon(args)
    else:
        out = reusetz(args)
    print(json.dumps(out))
    return 0 if out["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
