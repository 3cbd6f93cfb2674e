#!/usr/bin/env python3
"""Hostile-client figures for a running corvat-proxy on loopback: how long ordinary requests
wait during an attack (outage) and how much memory the server reaches (VmHWM).

    corvat-proxy --config /tmp/p.toml --bind 127.0.0.1 --port 18080 --static-dir /tmp/site &
    bench/http_attacks.py --port 18080 --pid $! --static-dir /tmp/site rapid-reset

Attacks: rapid-reset, trailer, static-h2, static-h1, preface-flood, held-bodies. Loopback
only; every attack is bounded by its arguments. Speed under ordinary load is in http_bench.cpp.
"""
import argparse
import os
import socket
import struct
import threading
import time
import urllib.request

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request(stream, path, end_stream=True):
    block = literal(b":method", b"GET") + literal(b":scheme", b"http") + literal(b":path", path) + literal(
        b":authority", b"127.0.0.1")
    return frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


def rst(stream):
    return frame(3, 0, stream, struct.pack(">I", 8))


def settings(**values):
    ids = {"initial_window": 4}
    return frame(4, 0, 0, b"".join(struct.pack(">HI", ids[k], v) for k, v in values.items()))


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return fields["VmHWM"].strip(), fields["VmRSS"].strip()


class Prober(threading.Thread):
    """Fetches `url` again and again, keeping the longest wait."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.longest, self.failures, self.count, self.stop = url, 0.0, 0, 0, False

    def run(self):
        while not self.stop:
            started = time.monotonic()
            try:
                urllib.request.urlopen(self.url, timeout=120).read()
            except Exception:
                self.failures += 1
            self.longest = max(self.longest, time.monotonic() - started)
            self.count += 1
            time.sleep(0.02)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def in_parallel(count, attack):
    threads = [threading.Thread(target=attack) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def rapid_reset(args):
    def attack():
        s = connect(args.port)
        out = bytearray(PREFACE + frame(4, 0, 0))
        for i in range(args.streams):
            out += request(2 * i + 1, b"/api/config") + rst(2 * i + 1)
        try:
            s.sendall(out)
            while s.recv(65536):
                pass
        except OSError:
            pass
        s.close()

    in_parallel(args.connections, attack)


def trailer(args):
    def attack():
        s = connect(args.port)
        s.sendall(b"POST /api/config HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n")
        line = b"X-T: " + b"a" * (1 << 20)
        try:
            for _ in range(args.megabytes):
                s.sendall(line)
            s.sendall(b"\r\n\r\n")
            print("  answer:", s.recv(200).split(b"\r\n")[0])
        except OSError as error:
            print("  connection ended:", error)
        s.close()

    in_parallel(args.connections, attack)


def static_h2(args):
    s = connect(args.port)
    out = bytearray(PREFACE + settings(initial_window=0))
    for i in range(args.streams):
        out += request(2 * i + 1, b"/big.bin")
    s.sendall(out)
    time.sleep(args.hold)
    s.close()


def static_h1(args):
    held = []
    for _ in range(args.connections):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", args.port))
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n")
        held.append(s)
    time.sleep(args.hold)
    for s in held:
        s.close()


def preface_flood(args):
    held = []
    for _ in range(args.connections):
        try:
            s = connect(args.port)
            s.sendall(PREFACE + frame(4, 0, 0))
            held.append(s)
        except OSError:
            break
    print(f"  {len(held)} silent HTTP/2 connections open")
    time.sleep(args.hold)
    for s in held:
        s.close()


def held_bodies(args):
    """Many connections each send a 2 MB request body but its last byte, hold it, then close;
    prints how many the server took in (the rest are refused at once) and VmRSS after."""
    body = 2 * 1024 * 1024
    held, refused = [], 0
    head = (b"POST /api/config HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % body)
    for _ in range(args.connections):
        s = connect(args.port)
        s.settimeout(0.5)
        try:
            s.sendall(head)
            s.sendall(b" " * (body - 1))
            held.append(s)
        except (OSError, socket.timeout):
            refused += 1
            s.close()
    time.sleep(args.hold)
    _, rss = peak_memory(args.pid)
    for s in held:
        s.close()
    time.sleep(2)
    _, after = peak_memory(args.pid)
    print(f"  {len(held)} bodies sent, {refused} refused; VmRSS {rss} while held, {after} after the close")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("attack", choices=["rapid-reset", "trailer", "static-h2", "static-h1", "preface-flood",
                                           "held-bodies"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--static-dir", required=True)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--streams", type=int, default=5000)
    parser.add_argument("--megabytes", type=int, default=420)
    parser.add_argument("--hold", type=float, default=5)
    args = parser.parse_args()

    big = os.path.join(args.static_dir, "big.bin")
    if args.attack.startswith("static") and not os.path.exists(big):
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20) * 50)
    with open(os.path.join(args.static_dir, "hello.txt"), "w") as f:
        f.write("hello\n")

    prober = Prober(f"http://127.0.0.1:{args.port}/hello.txt")
    prober.start()
    time.sleep(0.2)
    started = time.monotonic()
    globals()[args.attack.replace("-", "_")](args)
    took = time.monotonic() - started
    time.sleep(1)
    prober.stop = True
    prober.join()
    hwm, rss = peak_memory(args.pid)
    print(f"{args.attack}: attack {took:.1f} s; GET /hello.txt longest wait {prober.longest * 1000:.0f} ms "
          f"over {prober.count} requests ({prober.failures} failed); server VmHWM {hwm}, VmRSS {rss}")


if __name__ == "__main__":
    main()
