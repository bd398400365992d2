#!/usr/bin/env python3
"""Resident memory across storms of connections that the service closes, round after round.

Starts a service build and, in each round, opens COUNT connections at once that each do one
thing, waits until the service has closed every one, lets it settle for a moment and prints its
VmRSS. What each connection does (--mode):

  partial    sends half a header block and waits: the header limit answers 408 and closes
  idle       sends nothing: the header limit closes it without an answer
  keepalive  sends one greeting, then stays idle: the keep-alive limit closes it
  leave      sends half a header block and closes first

The limits are set to 1 s (CONSERVATION_HEADER_TIMEOUT_SECONDS, _KEEPALIVE_) so that a round
takes about 3 s.

  bench/http/timeout_storms.py [BINARY] [--rounds 25] [--count 2000] [--mode partial]

Cores: SERVER_CPUS (0,1) for the service, which then runs one event loop on each; this script
runs where it is started (pin it with taskset elsewhere).
"""
import argparse
import os
import selectors
import socket
import subprocess
import time

HALF = b"GET /slow HTTP/1.1\r\nHost: bench\r\n"
GREETING = b"GET /storm HTTP/1.1\r\nHost: bench\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def storm(port, count, mode):
    """One round: the connections that the service had not closed within 30 s (0 is right)."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if mode in ("partial", "leave"):
            s.sendall(HALF)
        elif mode == "keepalive":
            s.sendall(GREETING)
        held.append(s)
    if mode == "leave":
        for s in held:
            s.close()
        return 0
    selector = selectors.DefaultSelector()
    for s in held:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
    left = len(held)
    deadline = time.time() + 30
    while left and time.time() < deadline:
        for key, _ in selector.select(1):
            try:
                data = key.fileobj.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                left -= 1
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    return left


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default="build/release/conservation")
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--mode", default="partial",
                        choices=["partial", "idle", "keepalive", "leave"])
    args = parser.parse_args()

    port = free_port()
    env = dict(os.environ, PORT=str(port), CONSERVATION_HEADER_TIMEOUT_SECONDS="1",
               CONSERVATION_KEEPALIVE_TIMEOUT_SECONDS="1")
    service = subprocess.Popen(["taskset", "-c", os.environ.get("SERVER_CPUS", "0,1"),
                                args.binary], env=env, stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.1)
        print(f"at rest: {resident(service.pid) / 1e6:.1f} MB", flush=True)
        for round_ in range(1, args.rounds + 1):
            left = storm(port, args.count, args.mode)
            time.sleep(1.5)
            note = f", {left} not closed" if left else ""
            print(f"round {round_}: {resident(service.pid) / 1e6:.1f} MB{note}", flush=True)
    finally:
        service.terminate()
        service.wait()


if __name__ == "__main__":
    main()
