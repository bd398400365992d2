#!/usr/bin/env python3
"""Resident memory per report held by a hung upstream, end to end.

Starts the mock upstream and a service build, sends COUNT species reports whose upstream
requests hang (fault-hang: the mock reads each request and never answers), each on a connection
of its own, and prints the growth of the service's VmRSS per report. A warm-up of 200 such
reports, let go before the measurement, fills the pools the service keeps anyway.

  bench/reports/hung_reports.py [BINARY] [--count 2000] [--batch 50]

--batch N sends the reports N at a time with a 50 ms pause between batches (reports arriving
over time); 0 sends them all at once. Cores: SERVER_CPUS (0,1) and MOCK_CPUS (2,3).
"""
import argparse
import os
import socket
import subprocess
import time

HUNG = b"GET /conservation/v1/species/fault-hang HTTP/1.1\r\nHost: bench\r\n\r\n"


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


def hang(port, count, batch):
    held = []
    for i in range(count):
        if batch and i % batch == 0:
            time.sleep(0.05)
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(HUNG)
        held.append(s)
    return held


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default="build/release/conservation")
    parser.add_argument("--mock", default="build/release/tests/support/mock_upstream")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--batch", type=int, default=0)
    args = parser.parse_args()

    mock_port, port = free_port(), free_port()
    mock = subprocess.Popen(["taskset", "-c", os.environ.get("MOCK_CPUS", "2,3"), args.mock,
                             "--http-port", str(mock_port), "--no-tls"],
                            stdout=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{mock_port}/"
    env = dict(os.environ, PORT=str(port), CONSERVATION_GBIF_URL=base,
               CONSERVATION_RESTCOUNTRIES_URL=base)
    service = subprocess.Popen(["taskset", "-c", os.environ.get("SERVER_CPUS", "0,1"),
                                args.binary], env=env, stdout=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                with socket.create_connection(("127.0.0.1", port)) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
                    if s.recv(4096):
                        break
            except OSError:
                time.sleep(0.1)
        warm = hang(port, 200, 0)
        time.sleep(1)
        for s in warm:
            s.close()
        time.sleep(1)
        before = resident(service.pid)
        held = hang(port, args.count, args.batch)
        time.sleep(3)
        after = resident(service.pid)
        print(f"{args.binary}: {args.count} hung reports (batch {args.batch}), "
              f"{(after - before) / args.count:.0f} bytes each "
              f"(resident {before // 1024} -> {after // 1024} KiB)")
        for s in held:
            s.close()
    finally:
        service.kill()
        mock.kill()
        service.wait()
        mock.wait()


if __name__ == "__main__":
    main()
