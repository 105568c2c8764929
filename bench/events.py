#!/usr/bin/env python3
"""Clients for bench/events.sh: many event streams, or as many dashboards polling currentstate.

  events.py streams  PORT USER KEY CLIENTS SECONDS   -> JSON: bytes/s, events, change->event p99 and p50
  events.py poll     PORT USER KEY CLIENTS SECONDS   -> JSON: bytes/s, answers/s, failures (by status)
  events.py stall    PORT USER KEY                   -> opens one stream and never reads (until killed)
  events.py arrivals FILE [SAMPLES]                  -> JSON: p50, p99 of the answers' age on arrival at a
                                                        subscriber beside the service (mosquitto_sub -F '%U %p');
                                                        with the streams' SAMPLES, the service's part as well

The latency of a read is the age of the oldest state in it: now minus the "timestamp" the simulated fleet put
into the answer when it sent it (same clock), so it is an upper bound on each event's way from the machine's
answer through broker and service to the client. The service's part of it is the time from that answer's
arrival at a subscriber beside the service (which the broker serves as it serves the service) to its arrival
at the client: with EVENTS_SAMPLES=FILE, streams writes "arrival serial timestamp" of each read's oldest state
there for arrivals to match.

EVENTS_PROCS=N (default 1) spreads the streams' clients over N processes, so that the clients' own lag (one
Python thread reading and scanning tens of MB a second) stays out of the figure.
"""
import asyncio, base64, json, multiprocessing, os, random, re, socket, sys, time
from datetime import datetime, timezone

STAMP = re.compile(rb'event: state\nid: \d+\ndata: \{"serial":"([^"]*)","timestamp":"([^"]+)"')


def request(user, key, accept):
    auth = base64.b64encode(f"{user}:{key}".encode()).decode()
    return (f"GET /api/v1/currentstate HTTP/1.1\r\nHost: bench\r\nAuthorization: Basic {auth}\r\n"
            f"Accept: {accept}\r\n\r\n").encode()


def age_ms(stamp):
    sent = datetime.fromisoformat(stamp.decode().replace("Z", "+00:00"))
    return (datetime.now(timezone.utc) - sent).total_seconds() * 1000


async def one_stream(port, req, until, stats, warm):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    writer.write(req)
    await writer.drain()
    try:
        while time.monotonic() < until:
            chunk = await asyncio.wait_for(reader.read(1 << 20), timeout=max(0.1, until - time.monotonic()))
            if not chunk:
                stats["closed"] += 1
                return
            if time.monotonic() < warm:
                continue
            stats["bytes"] += len(chunk)
            stats["events"] += chunk.count(b"\nevent: ") + chunk.startswith(b"event: ")
            stats["silent"] += chunk.count(b"event: silent")
            found = STAMP.search(chunk)
            if found:
                stats["ages"].append(age_ms(found.group(2)))
                if stats["samples"] is not None:
                    stats["samples"].append(f"{time.time():.6f} {found.group(1).decode()} {found.group(2).decode()}")
    except asyncio.TimeoutError:
        pass
    finally:
        writer.close()


async def stream_clients(port, user, key, clients, seconds, start, sampled):
    req = request(user, key, "text/event-stream")
    stats = {"bytes": 0, "events": 0, "silent": 0, "closed": 0, "ages": [], "samples": [] if sampled else None}
    # Opened over the first seconds, measured after them.
    opened = []
    for i in range(clients):
        opened.append(asyncio.create_task(one_stream(port, req, start + 5 + seconds, stats, start + 5)))
        if i % 50 == 49:
            await asyncio.sleep(0.05)
    await asyncio.gather(*opened, return_exceptions=True)
    return stats


def stream_process(args):
    port, user, key, clients, seconds, start, samples = args
    stats = asyncio.run(stream_clients(port, user, key, clients, seconds, start, samples is not None))
    if samples is not None:
        with open(samples, "w") as out:
            out.write("\n".join(stats["samples"]) + "\n")
    stats["samples"] = None
    return stats


def streams(port, user, key, clients, seconds):
    procs = max(1, min(clients, int(os.environ.get("EVENTS_PROCS", "1"))))
    samples = os.environ.get("EVENTS_SAMPLES")
    start = time.monotonic()
    shares = [clients // procs + (1 if i < clients % procs else 0) for i in range(procs)]
    jobs = [(port, user, key, n, seconds, start, f"{samples}.{i}" if samples else None)
            for i, n in enumerate(shares)]
    if procs == 1:
        parts = [stream_process(jobs[0])]
    else:
        with multiprocessing.get_context("fork").Pool(procs) as pool:
            parts = pool.map(stream_process, jobs)
    if samples:
        with open(samples, "w") as out:
            for i in range(procs):
                with open(f"{samples}.{i}") as part:
                    out.write(part.read())
                os.remove(f"{samples}.{i}")
    stats = {"bytes": 0, "events": 0, "silent": 0, "closed": 0}
    ages = []
    for part in parts:
        for name in stats:
            stats[name] += part[name]
        ages.extend(part["ages"])
    ages.sort()
    pick = lambda q: round(ages[min(len(ages) - 1, int(q * len(ages)))], 1) if ages else None
    stats.update(bytes_per_s=round(stats.pop("bytes") / seconds), events_per_s=round(stats["events"] / seconds),
                 reads_measured=len(ages), p50_ms=pick(0.50), p99_ms=pick(0.99), max_ms=pick(1.0))
    return stats


async def one_poller(port, req, until, stats, warm):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    # Dashboards opened at different moments poll at different phases of the second; started all at once
    # and never spread, a thousand of them would arrive within milliseconds of each other every second.
    await asyncio.sleep(random.random())
    try:
        while time.monotonic() < until:
            began = time.monotonic()
            writer.write(req)
            head = await reader.readuntil(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            body = await reader.readexactly(length)
            if began >= warm:
                stats["answers"] += 1
                stats["bytes"] += len(head) + len(body)
                if not head.startswith(b"HTTP/1.1 200"):
                    stats["failures"] += 1
                    status = head[9:12].decode()
                    stats["statuses"][status] = stats["statuses"].get(status, 0) + 1
            await asyncio.sleep(max(0, 1 - (time.monotonic() - began)))
    except (asyncio.IncompleteReadError, ConnectionError, AttributeError):
        stats["dropped"] += 1
    finally:
        writer.close()


async def poll(port, user, key, clients, seconds):
    req = request(user, key, "application/json")
    stats = {"answers": 0, "bytes": 0, "failures": 0, "statuses": {}, "dropped": 0}
    start = time.monotonic()
    tasks = [asyncio.create_task(one_poller(port, req, start + 5 + seconds, stats, start + 5))
             for _ in range(clients)]
    await asyncio.gather(*tasks, return_exceptions=True)
    stats.update(bytes_per_s=round(stats.pop("bytes") / seconds), answers_per_s=round(stats["answers"] / seconds))
    return stats


def stall(port, user, key):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(request(user, key, "text/event-stream"))
    time.sleep(3600)


def arrivals(path, samples=None):
    ages = []
    seen = {}  # (serial, timestamp) -> arrival at the subscriber
    for line in open(path, "rb"):
        at, _, payload = line.partition(b" ")
        found = re.search(rb'"serial":"([^"]*)","timestamp":"([^"]+)"', payload)
        if found:
            sent = datetime.fromisoformat(found.group(2).decode().replace("Z", "+00:00")).timestamp()
            ages.append((float(at) - sent) * 1000)
            seen.setdefault((found.group(1).decode(), found.group(2).decode()), float(at))
    ages.sort()
    pick = lambda values, q: round(values[min(len(values) - 1, int(q * len(values)))], 1) if values else None
    result = {"answers": len(ages), "p50_ms": pick(ages, 0.5), "p99_ms": pick(ages, 0.99)}
    if samples:
        parts = []
        for line in open(samples):
            fields = line.split()
            if len(fields) == 3 and (fields[1], fields[2]) in seen:
                parts.append((float(fields[0]) - seen[(fields[1], fields[2])]) * 1000)
        parts.sort()
        result["service"] = {"reads": len(parts), "p50_ms": pick(parts, 0.5), "p99_ms": pick(parts, 0.99)}
    return result


if __name__ == "__main__":
    if sys.argv[1] == "arrivals":
        print(json.dumps(arrivals(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)))
        sys.exit(0)
    mode, port, user, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "stall":
        stall(port, user, key)
    else:
        clients, seconds = int(sys.argv[5]), int(sys.argv[6])
        if mode == "streams":
            print(json.dumps(streams(port, user, key, clients, seconds)))
        else:
            print(json.dumps(asyncio.run(poll(port, user, key, clients, seconds))))
