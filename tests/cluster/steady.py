#!/usr/bin/env python3
"""A steady request load on loopback that counts every failure: WORKERS keep-alive clients, each asking at most
RATE requests a second, round robin over PATHS, until SIGTERM or SECONDS have passed (the bound). Prints one JSON
line: requests, answers by status, failures (any answer but 200, or no answer) with their time and kind.

  steady.py PORT SECONDS WORKERS RATE PATH...
"""
import http.client
import json
import signal
import sys
import threading
import time

port, seconds, workers, rate = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
paths = sys.argv[5:]
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: stop.set())
signal.signal(signal.SIGINT, lambda *_: stop.set())
start = time.monotonic()
started = time.time()
lock = threading.Lock()
statuses, failures = {}, []


def record(status, what):
    with lock:
        statuses[status] = statuses.get(status, 0) + 1
        if status != "200":
            failures.append({"t": round(time.monotonic() - start, 3), "what": what})


def worker(index):
    conn = None
    n = index
    interval = 1.0 / rate
    next_at = time.monotonic()
    while not stop.is_set():
        path = paths[n % len(paths)]
        n += 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
            conn.request("GET", path)
            answer = conn.getresponse()
            answer.read()
            record(str(answer.status), "%d %s" % (answer.status, path.split("?")[0].rsplit("/", 1)[-1]))
            if answer.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            record("error", "%s: %s" % (type(e).__name__, e))
            if conn is not None:
                conn.close()
            conn = None
        next_at += interval
        delay = next_at - time.monotonic()
        if delay > 0:
            stop.wait(delay)
        else:
            next_at = time.monotonic()


threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(workers)]
for t in threads:
    t.start()
stop.wait(seconds)
stop.set()
for t in threads:
    t.join(20)
elapsed = time.monotonic() - start
total = sum(statuses.values())
print(json.dumps({"started": started, "seconds": round(elapsed, 1), "requests": total, "per_second": round(total / elapsed, 1),
                  "statuses": statuses, "failed": total - statuses.get("200", 0), "failures": failures[:20],
                  "failure_times": [f["t"] for f in failures]}))
