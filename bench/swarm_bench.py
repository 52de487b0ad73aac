#!/usr/bin/python3
"""Swarm download benchmark driver (see bench/swarm_bench.sh for usage).

Runs on 127.0.0.1 only. For each number of getters: a mivoro-tracker, one
"mivoro share" node and N "mivoro get --share" nodes fetch one game; then the
same tree through python3-libtorrent (TCP only, uTP off, peers given
directly). Per run it prints the wall time, MB/s per node and in total, CPU
seconds per process (and per thread with --threads), UDP receive drops of
each node's socket, and the longest stall: the longest time a getter's game
files took no new bytes (write_bytes of /proc/PID/io, sampled every 20 ms)
between its first and its last block.
"""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HZ = os.sysconf("SC_CLK_TCK")
SAMPLE_S = 0.02
STALL_S = 0.5
MB = 1e6


def write_random(path, size, rnd):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        chunk = 1 << 20
        while left > 0:
            n = min(chunk, left)
            f.write(rnd.randbytes(n))
            left -= n


def make_game(root, mib):
    """A few big files and 1000 small ones, mib MiB in all."""
    rnd = random.Random(42)
    total = mib << 20
    small_total = total // 16
    sizes = [rnd.randint(1, 2 * small_total // 1000) for _ in range(1000)]
    scale = small_total / max(1, sum(sizes))
    sizes = [max(1, int(s * scale)) for s in sizes]
    for i, s in enumerate(sizes):
        write_random(os.path.join(root, "data", "small%02d" % (i % 37), "f%04d.bin" % i), s, rnd)
    big_total = total - sum(sizes)
    bigs = [big_total // 2, big_total // 4, big_total - big_total // 2 - big_total // 4]
    for i, s in enumerate(bigs):
        write_random(os.path.join(root, "data", "big%d.pak" % i), s, rnd)
    return total


def proc_cpu(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / HZ
    except OSError:
        return None


def thread_cpu(pid):
    out = {}
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    text = f.read()
                name = text[text.index("(") + 1:text.rindex(")")]
                fields = text.rsplit(")", 1)[1].split()
                cpu = (int(fields[11]) + int(fields[12])) / HZ
                out["%s/%s" % (name, tid)] = cpu
            except (OSError, ValueError):
                pass
    except OSError:
        pass
    return out


def proc_written(pid):
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def udp_drops(ports):
    """Drops of the UDP sockets bound to 127.0.0.1 or any address on ports."""
    drops = {}
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            parts = line.split()
            port = int(parts[1].split(":")[1], 16)
            if port in ports:
                drops[port] = drops.get(port, 0) + int(parts[-1])
    return drops


def snmp_rcvbuf_errors():
    with open("/proc/net/snmp") as f:
        lines = [l.split() for l in f if l.startswith("Udp:")]
    head, vals = lines[0], lines[1]
    return int(vals[head.index("RcvbufErrors")])


class Proc:
    def __init__(self, name, argv, cwd, out):
        self.name = name
        self.out_path = out
        self.out = open(out, "w")
        self.p = subprocess.Popen(argv, cwd=cwd, stdout=self.out, stderr=subprocess.STDOUT,
                                  start_new_session=True)
        self.pid = self.p.pid
        self.cpu0 = 0.0
        self.cpu = 0.0
        self.threads0 = {}
        self.threads = {}

    def text(self):
        with open(self.out_path) as f:
            return f.read()

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()


def wait_line(proc, pattern, timeout):
    end = time.time() + timeout
    while time.time() < end:
        m = re.search(pattern, proc.text())
        if m:
            return m
        if proc.p.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("%s: no line matching %r; output:\n%s" % (proc.name, pattern, proc.text()[-2000:]))


class Getter:
    def __init__(self, proc):
        self.proc = proc
        self.start = None
        self.done = None
        self.first = None
        self.last_move = None
        self.last_bytes = None
        self.longest_stall = 0.0
        self.stall_at = 0.0
        self.timeline = []


def sample_until_done(getters, size, timeout, t0):
    """Samples the getters until each has printed its sharing line."""
    end = time.time() + timeout
    while time.time() < end:
        now = time.time()
        pending = 0
        for g in getters:
            if g.done is not None:
                continue
            pending += 1
            w = proc_written(g.proc.pid)
            text = g.proc.text()
            if w is not None and g.last_bytes is None:
                # Game data starts after the seed; what is written before
                # (seed, log) is no progress.
                if "get: seed of" in text:
                    g.last_bytes = w
            elif w is not None:
                if w > g.last_bytes:
                    if g.first is None:
                        g.first = now
                    elif now - g.last_move > g.longest_stall:
                        g.longest_stall = now - g.last_move
                        g.stall_at = g.last_move - t0
                    g.last_move = now
                    g.last_bytes = w
                    g.timeline.append((now - t0, w))
            if "get: sharing" in text:
                g.done = now
                if g.last_move and now - g.last_move > g.longest_stall:
                    g.longest_stall = now - g.last_move
                    g.stall_at = g.last_move - t0
                g.proc.cpu = proc_cpu(g.proc.pid) or 0.0
                g.proc.threads = thread_cpu(g.proc.pid)
            elif g.proc.p.poll() is not None:
                raise RuntimeError("%s ended early:\n%s" % (g.proc.name, text[-3000:]))
        if pending == 0:
            return
        time.sleep(SAMPLE_S)
    raise RuntimeError("getters not done after %d s" % timeout)


def same_tree(a, b):
    r = subprocess.run(["diff", "-r", "-q", "-x", ".mivoro_*", "-x", "*.part", a, b],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode == 0, r.stdout[-500:]


def print_threads(proc, indent="      "):
    base = proc.threads0
    rows = []
    for k, v in proc.threads.items():
        d = v - base.get(k, 0.0)
        if d >= 0.05:
            rows.append((d, k))
    rows.sort(reverse=True)
    print(indent + "threads: " + ", ".join("%s %.2f" % (k, d) for d, k in rows[:8]))


def run_mivoro(args, work, game, url, size, ngetters):
    b = args.bin
    run = os.path.join(work, "mivoro-%d" % ngetters)
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    procs = []
    try:
        tracker = Proc("tracker", [os.path.join(b, "mivoro-tracker"), "--bind", "127.0.0.1", "--port", "0",
                                   "--http-port", "0", "--keepalive", "5", "--seed-dir",
                                   os.path.join(work, "seeds")], run, os.path.join(run, "tracker.out"))
        procs.append(tracker)
        m = wait_line(tracker, r"udp/tcp=127\.0\.0\.1:(\d+) http=127\.0\.0\.1:(\d+)", 30)
        tport, hport = m.group(1), m.group(2)
        base = args.port_base
        share_port = base
        sharer = Proc("sharer", [os.path.join(b, "mivoro"), "--log", os.path.join(run, "share.log"), "share",
                                 game, "--tracker", "127.0.0.1:" + tport, "--client-type",
                                 str(args.share_type), "--port", str(share_port)], run,
                      os.path.join(run, "share.out"))
        procs.append(sharer)
        time.sleep(1.5)
        ports = [share_port]
        getters = []
        snmp0 = snmp_rcvbuf_errors()
        drops0 = udp_drops(set(ports + [base + 100 + 20 * n for n in range(1, ngetters + 1)]))
        t0 = time.time()
        tracker.cpu0 = proc_cpu(tracker.pid) or 0.0
        sharer.cpu0 = proc_cpu(sharer.pid) or 0.0
        sharer.threads0 = thread_cpu(sharer.pid)
        for n in range(1, ngetters + 1):
            port = base + 100 + 20 * n
            ports.append(port)
            p = Proc("get%d" % n, [os.path.join(b, "mivoro"), "--log", os.path.join(run, "get%d.log" % n), "get",
                                   url, os.path.join(run, "got%d" % n), "--tracker", "127.0.0.1:" + tport,
                                   "--name-server", "127.0.0.1:" + hport, "--port", str(port),
                                   "--client-type", str(args.get_type), "--share"], run,
                     os.path.join(run, "get%d.out" % n))
            procs.append(p)
            g = Getter(p)
            g.start = time.time()
            getters.append(g)
        sample_until_done(getters, size, args.timeout, t0)
        wall = max(g.done for g in getters) - t0
        drops = udp_drops(set(ports))
        snmp1 = snmp_rcvbuf_errors()
        tracker.cpu = proc_cpu(tracker.pid) or 0.0
        sharer.cpu = proc_cpu(sharer.pid) or 0.0
        sharer.threads = thread_cpu(sharer.pid)
        print("  mivoro, share type %d, %d getter(s) of type %d: wall %.2f s, total %.1f MB/s"
              % (args.share_type, ngetters, args.get_type, wall, size * ngetters / wall / MB))
        for i, g in enumerate(getters):
            t = g.done - g.start
            data_t = (g.last_move - g.first) if g.first and g.last_move else 0.0
            ok, diff = same_tree(game, g.proc.p.args[5])
            port = ports[i + 1]
            print("    %s: %.2f s (%.1f MB/s; first block at %.2f s, data phase %.2f s = %.1f MB/s), "
                  "cpu %.2f s, drops %d, longest stall %.2f s (at %.1f s)%s"
                  % (g.proc.name, t, size / t / MB, (g.first or g.start) - g.start, data_t,
                     size / data_t / MB if data_t > 0 else 0.0, g.proc.cpu,
                     drops.get(port, 0) - drops0.get(port, 0), g.longest_stall, g.stall_at,
                     "" if ok else " DIFFERS: " + diff))
            if args.threads:
                print_threads(g.proc)
        print("    sharer: cpu %.2f s, drops %d; tracker: cpu %.2f s; UDP RcvbufErrors (whole host) %d"
              % (sharer.cpu - sharer.cpu0, drops.get(share_port, 0) - drops0.get(share_port, 0),
                 tracker.cpu - tracker.cpu0, snmp1 - snmp0))
        if args.threads:
            print_threads(sharer)
        if args.timeline:
            for g in getters:
                print("    %s timeline (s, MiB written): %s" % (g.proc.name, " ".join(
                    "%.2f:%d" % (t, w >> 20) for t, w in g.timeline[::max(1, len(g.timeline) // 40)])))
        return wall
    finally:
        for p in reversed(procs):
            p.stop()
        if not args.keep:
            shutil.rmtree(run, ignore_errors=True)


LT_HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "swarm_bench_lt.py")


def run_libtorrent(args, work, game, size, ngetters):
    run = os.path.join(work, "lt-%d" % ngetters)
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(run)
    torrent = os.path.join(work, "game.torrent")
    if not os.path.exists(torrent):
        subprocess.run([args.python, LT_HELPER, "make", game, torrent], check=True)
    procs = []
    base = args.port_base + 500
    try:
        seeder = Proc("lt-seed", [args.python, LT_HELPER, "seed", torrent, os.path.dirname(game), str(base)],
                      run, os.path.join(run, "seed.out"))
        procs.append(seeder)
        wait_line(seeder, r"seeding", 120)
        ports = [base + 1 + n for n in range(ngetters)]
        t0 = time.time()
        seeder.cpu0 = proc_cpu(seeder.pid) or 0.0
        getters = []
        for n in range(ngetters):
            peers = [str(base)] + [str(p) for p in ports if p != ports[n]]
            p = Proc("lt-get%d" % (n + 1), [args.python, LT_HELPER, "get", torrent,
                                            os.path.join(run, "got%d" % (n + 1)), str(ports[n])] + peers,
                     run, os.path.join(run, "get%d.out" % (n + 1)))
            procs.append(p)
            getters.append(p)
        times = []
        for p in getters:
            m = wait_line(p, r"done ([0-9.]+) cpu ([0-9.]+)", args.timeout)
            times.append(float(m.group(1)))
            p.cpu = float(m.group(2))
        wall = time.time() - t0
        seeder.cpu = proc_cpu(seeder.pid) or 0.0
        print("  libtorrent (TCP, uTP off), %d getter(s): wall %.2f s, total %.1f MB/s"
              % (ngetters, wall, size * ngetters / wall / MB))
        for p, t in zip(getters, times):
            print("    %s: %.2f s (%.1f MB/s), cpu %.2f s" % (p.name, t, size / t / MB, p.cpu))
        print("    seeder: cpu %.2f s" % (seeder.cpu - seeder.cpu0))
        return wall
    finally:
        for p in reversed(procs):
            p.stop()
        if not args.keep:
            shutil.rmtree(run, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--getters", default="1,3")
    ap.add_argument("--share-type", type=int, default=5)
    ap.add_argument("--get-type", type=int, default=4)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--port-base", type=int, default=0)
    ap.add_argument("--timeout", type=int, default=600)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--no-libtorrent", action="store_true")
    ap.add_argument("--threads", action="store_true")
    ap.add_argument("--timeline", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--work", default="")
    args = ap.parse_args()
    if args.port_base == 0:
        args.port_base = random.Random(os.getpid()).randrange(20000, 50000, 1000)
    work = args.work or tempfile.mkdtemp(prefix="swarm-bench-")
    os.makedirs(work, exist_ok=True)
    game = os.path.join(work, "game")
    seeds = os.path.join(work, "seeds")
    try:
        if not os.path.exists(os.path.join(game, ".mivoro_seed_info")):
            shutil.rmtree(game, ignore_errors=True)
            make_game(game, args.mib)
            os.makedirs(seeds, exist_ok=True)
        out = subprocess.run([os.path.join(args.bin, "mivoro"), "--log", "/dev/null", "seed", game, "--game", "42",
                              "--name", "Bench", "--publish", seeds], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
        url = out[out.rindex("MVR://"):].split()[0]
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(game) for f in fs
                   if not f.startswith(".mivoro"))
        print("game: %d MiB (%d bytes), 3 big files and 1000 small ones, in %s; ports from %d"
              % (args.mib, size, work, args.port_base))
        for n in [int(x) for x in args.getters.split(",")]:
            for r in range(args.rounds):
                print("one sharer to %d getter(s), round %d" % (n, r + 1))
                sys.stdout.flush()
                tm = run_mivoro(args, work, game, url, size, n)
                sys.stdout.flush()
                if not args.no_libtorrent:
                    tl = run_libtorrent(args, work, game, size, n)
                    print("  ratio mivoro / libtorrent: %.2f" % (tm / tl))
                sys.stdout.flush()
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
