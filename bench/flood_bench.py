#!/usr/bin/env python3
"""Floods against a node and a tracker on 127.0.0.1, and what they cost.

  python3 bench/flood_bench.py BIN_DIR [--conns N] [--seconds S] [--work DIR]

BIN_DIR holds mivoro and mivoro-tracker (for example build/release/tools).
One mivoro-tracker and one "mivoro node" registered with it; after a quiet
phase, for S seconds (default 10): N idle and N slow TCP connections (a
header's bytes one a second) against the node's TCP port and the tracker's,
and datagram floods from other loopback addresses: pings naming fake nodes,
member requests and NAT probes naming others at the node, joins and
keep-alives naming unregistered endpoints and registrations at the tracker.
Then a quiet phase again. Every 0.5 s it prints each process's CPU (% of a
core), RSS and log bytes, and the node's answer time to a ping from a real
peer; at the end the largest of each during the flood against the quiet
phase before it. Targets: the ping answer within 100 ms throughout, RSS and
log growth bounded (the limits each fix sets).
"""
import argparse
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PING, MEMBER_REQ = 0x1401, 0x1404
REG_REQ, JOIN_REQ, ALIVE = 0x1101, 0x1201, 0x1205
GAME_TASK, TRACKER_TASK = 0x100, 0x203


def header(ptype, length, dest, code=0, game=b"\0" * 20):
    return (struct.pack(">IIII", 0, 0, 0, 0) + struct.pack(">HHIHHI", 0x1234, 1, length, code,
                                                             ptype, dest) + game[:16])


def record(public_ip, private_ip, udp, city=0):
    guid = struct.pack(">HHHHII", 0, 0, city, 0, public_ip, private_ip)
    return guid + struct.pack(">HHHH", udp + 10, udp, udp + 10, udp)


def ping(seq, rec, ptype=PING):
    return header(ptype, 84, GAME_TASK) + struct.pack(">III", seq, 0, 20) + rec


def member_request(rec):
    return header(MEMBER_REQ, 72, GAME_TASK) + rec


def keep_alive(rec, ptype=ALIVE, game=b""):
    body = rec + struct.pack(">I", 0) + game
    return header(ptype, 48 + len(body), TRACKER_TASK, 1) + body


def ip(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def proc_sample(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    return cpu, rss


class Flood:
    def __init__(self, node_udp, node_tcp, tracker_port, conns):
        self.stop = threading.Event()
        self.sockets = []
        self.threads = []
        self.args = (node_udp, node_tcp, tracker_port, conns)
        self.sent = 0

    def start(self):
        node_udp, node_tcp, tracker_port, conns = self.args
        for port in (node_tcp, tracker_port):
            for i in range(conns):
                for kind in ("idle", "slow"):
                    s = socket.socket()
                    s.bind(("127.0.0.%d" % (10 + i % 200), 0))
                    try:
                        s.connect(("127.0.0.1", port))
                        s.setblocking(False)
                        self.sockets.append((kind, s))
                    except OSError:
                        s.close()
        self.threads.append(threading.Thread(target=self.slow_loop))
        self.threads.append(threading.Thread(target=self.datagram_loop))
        for t in self.threads:
            t.start()

    def slow_loop(self):
        head = header(PING, 84, GAME_TASK)
        at = 0
        while not self.stop.wait(1.0):
            for kind, s in self.sockets:
                if kind == "slow":
                    try:
                        s.send(head[at % len(head):at % len(head) + 1])
                    except OSError:
                        pass
            at += 1

    def datagram_loop(self):
        node_udp, _, tracker_port, _ = self.args
        senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3)]
        for n, s in enumerate(senders):
            s.bind(("127.0.0.%d" % (2 + n), 0))
        victim = ip("127.0.0.9")
        while not self.stop.is_set():
            city = random.randrange(65536)
            fake = record(victim, victim, 9999, city)
            node_packets = [ping(0, fake), ping(1234, fake), member_request(fake)]
            for p in node_packets:
                senders[0].sendto(p, ("127.0.0.1", node_udp))
            own = record(ip("127.0.0.3"), ip("127.0.0.3"), senders[1].getsockname()[1], city)
            game = bytes(random.randrange(256) for _ in range(20))
            tracker_packets = [keep_alive(own), keep_alive(own, JOIN_REQ, game)]
            for p in tracker_packets:
                senders[1].sendto(p, ("127.0.0.1", tracker_port))
            reg = header(REG_REQ, 56, TRACKER_TASK, 1) + struct.pack(
                ">IHH", ip("127.0.0.4"), 1, senders[2].getsockname()[1])
            senders[2].sendto(reg, ("127.0.0.1", tracker_port))
            self.sent += len(node_packets) + len(tracker_packets) + 1
            time.sleep(0.0005)
        for s in senders:
            s.close()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for _, s in self.sockets:
            s.close()


def ping_time(sock, node_udp, rec):
    sock.sendto(ping(1234, rec), ("127.0.0.1", node_udp))
    start = time.monotonic()
    sock.settimeout(2.0)
    try:
        while True:
            data = sock.recv(2048)
            if len(data) >= 28 and struct.unpack(">H", data[26:28])[0] == 0x1402:
                return (time.monotonic() - start) * 1000
    except socket.timeout:
        return float("inf")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir")
    ap.add_argument("--conns", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--work")
    a = ap.parse_args()
    a.bin_dir = os.path.abspath(a.bin_dir)
    work = a.work or tempfile.mkdtemp(prefix="flood-bench-")
    os.makedirs(work, exist_ok=True)
    logs = {"tracker": os.path.join(work, "tracker.log"), "node": os.path.join(work, "node.log")}
    tracker = subprocess.Popen([os.path.join(a.bin_dir, "mivoro-tracker"), "--bind", "127.0.0.1",
                                "--port", "0", "--http-port", "0", "--seed-dir", work],
                               stdout=open(logs["tracker"], "w"), stderr=subprocess.STDOUT)
    tracker_port = None
    for _ in range(200):
        m = re.search(r"udp/tcp=127\.0\.0\.1:(\d+)", open(logs["tracker"]).read())
        if m:
            tracker_port = int(m.group(1))
            break
        time.sleep(0.05)
    if tracker_port is None:
        sys.exit("tracker did not start")
    node_udp = 20000 + os.getpid() % 20000
    node = subprocess.Popen([os.path.join(a.bin_dir, "mivoro"), "node", "--port", str(node_udp),
                             "--client-id", "3", "--client-type", "5", "--tracker",
                             "127.0.0.1:%d" % tracker_port], cwd=work,
                            stdout=open(logs["node"], "w"), stderr=subprocess.STDOUT)
    procs = {"tracker": tracker, "node": node}
    prober = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    prober.bind(("127.0.0.1", 0))
    me = record(ip("127.0.0.1"), ip("127.0.0.1"), prober.getsockname()[1])
    for _ in range(100):
        if ping_time(prober, node_udp, me) != float("inf"):
            break
    flood = Flood(node_udp, node_udp + 10, tracker_port, a.conns)
    rows = []
    last = {k: proc_sample(p.pid) for k, p in procs.items()}
    t0 = time.monotonic()
    quiet = 3.0
    phase = "quiet"
    print("%6s %-6s %8s %8s %9s %8s %8s %9s %9s" % ("t s", "phase", "node%", "node MB", "node log",
                                                     "trk%", "trk MB", "trk log", "ping ms"))
    while True:
        now = time.monotonic() - t0
        if phase == "quiet" and now >= quiet:
            flood.start()
            phase = "flood"
        elif phase == "flood" and now >= quiet + a.seconds:
            flood.finish()
            phase = "after"
        elif phase == "after" and now >= 2 * quiet + a.seconds:
            break
        time.sleep(0.5)
        row = [round(time.monotonic() - t0, 1), phase]
        for k in ("node", "tracker"):
            cpu, rss = proc_sample(procs[k].pid)
            row += [100 * (cpu - last[k][0]) / 0.5, rss / 1e6, os.path.getsize(logs[k])]
            last[k] = (cpu, rss)
        row.append(ping_time(prober, node_udp, me))
        rows.append(row)
        print("%6.1f %-6s %8.0f %8.1f %9d %8.0f %8.1f %9d %9.1f" % tuple(row))
    for p in procs.values():
        p.terminate()
        p.wait()

    def worst(phase_name, col):
        vals = [r[col] for r in rows if r[1] == phase_name]
        return max(vals) if vals else 0

    before = [r for r in rows if r[1] == "quiet"]
    print("datagrams sent: %d, connections held open: %d" % (flood.sent, len(flood.sockets)))
    print("node: CPU peak %.0f%%, RSS %.1f -> %.1f MB, log %d -> %d bytes" % (
        worst("flood", 2), before[-1][3], worst("flood", 3), before[-1][4], worst("after", 4)))
    print("tracker: CPU peak %.0f%%, RSS %.1f -> %.1f MB, log %d -> %d bytes" % (
        worst("flood", 5), before[-1][6], worst("flood", 6), before[-1][7], worst("after", 7)))
    peak = max(r[8] for r in rows)
    print("node ping answer: worst %.1f ms (target 100 ms): %s" % (
        peak, "met" if peak <= 100 else "MISSED"))


if __name__ == "__main__":
    main()
