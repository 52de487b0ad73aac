#!/usr/bin/python3
"""The general-purpose client side of bench/swarm_bench.sh (python3-libtorrent).

  swarm_bench_lt.py make GAME_DIR TORRENT
  swarm_bench_lt.py seed TORRENT SAVE_PATH PORT
  swarm_bench_lt.py get TORRENT SAVE_PATH PORT PEER_PORT...

TCP only (uTP off), no DHT, local discovery, UPnP or NAT-PMP; peers are given
directly on 127.0.0.1, several per address allowed. "get" prints
"done SECONDS cpu SECONDS" when the data is complete and keeps seeding until
SIGTERM.
"""
import os
import resource
import signal
import sys
import time

import libtorrent as lt


def session(port):
    s = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % port,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": 0,
    })
    return s


def make(game, torrent):
    fs = lt.file_storage()
    lt.add_files(fs, game, lambda p: not os.path.basename(p).startswith(".mivoro"))
    t = lt.create_torrent(fs, 1 << 20)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(game)))
    with open(torrent, "wb") as f:
        f.write(lt.bencode(t.generate()))


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    mode = sys.argv[1]
    if mode == "make":
        make(sys.argv[2], sys.argv[3])
        return
    torrent, save, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    s = session(port)
    p = {"ti": lt.torrent_info(torrent), "save_path": save}
    if mode == "seed":
        p["flags"] = lt.torrent_flags.seed_mode
    h = s.add_torrent(p)
    t0 = time.time()
    if mode == "seed":
        print("seeding", flush=True)
    else:
        for peer in sys.argv[5:]:
            h.connect_peer(("127.0.0.1", int(peer)))
    done = mode == "seed"
    while not stop:
        if not done and h.status().is_seeding:
            print("done %.3f cpu %.3f" % (time.time() - t0, cpu()), flush=True)
            done = True
        time.sleep(0.02 if not done else 0.2)


if __name__ == "__main__":
    main()
