#!/usr/bin/env python3
"""Resident memory per report held by a stalled upstream, and after the held reports close.

Each server (the service, another build with --other, nginx) is started afresh for each run and
gets 200 species reports whose upstream requests hang (the mock reads each request and never
answers: both of a report's lookups wait), let go, so that what a server keeps anyway is there.
Two seconds later its resident memory is taken ("before"); then COUNT such reports are sent,
BATCH at a time 20 ms apart, each on a connection of its own, and held until the mock has read
both upstream requests of every one; the growth over COUNT is the figure per held report. The
reports' clients then close (the server drops their lookups and upstream connections), and the
resident memory is taken once more after SETTLE seconds. Over plain http, or TLS (--tls: TLS
1.2 and 1.3 offered by the terminator, 1.3 chosen). Run from the repository root:

  scripts/install-deps --bench && make build
  bench/relay/held.py [--count 5000] [--runs 5] [--tls] [--other BINARY] [--settle 30]

Cores as bench/relay/run.sh (SERVER_CPUS, MOCK_CPUS, TERMINATOR_CPUS).
"""
import argparse
import time

import servers


def one_run(processes, name, binary, env, upstream, count, batch, settle):
    server, port = processes.server(name, binary, upstream, env)
    try:
        target = servers.path(name, "species-hang", upstream)
        started = servers.resident(server.pid)
        warm = servers.Held(port, target, 200, batch)
        time.sleep(1)
        warm.release()
        time.sleep(2)
        before = servers.resident(server.pid)
        read = servers.mock_counters()["requests"]
        held = servers.Held(port, target, count, batch)
        servers.wait_until(lambda: servers.mock_counters()["requests"] >= read + 2 * count, 120)
        time.sleep(2)
        holding = servers.resident(server.pid)
        held.release()
        time.sleep(settle)
        after = servers.resident(server.pid)
    finally:
        servers.stop(server)
        processes.started.remove(server)
    return started, before, holding, after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--batch", type=int, default=100)
    parser.add_argument("--settle", type=float, default=30)
    parser.add_argument("--tls", action="store_true")
    servers.add_server_arguments(parser)
    args = parser.parse_args()
    upstream = "tls" if args.tls else "plain"
    results = {}
    with servers.Processes() as processes:
        processes.upstreams()
        for run, name, binary, env in servers.rounds(args, args.runs):
            started, before, holding, after = one_run(processes, name, binary, env, upstream,
                                                      args.count, args.batch, args.settle)
            results.setdefault(name, []).append((started, before, holding, after))
            print(f"run {run + 1} {name:8} {upstream}: {(holding - before) / args.count:8.0f} "
                  f"bytes per held report; resident {started / 1e6:.1f} MB at start, "
                  f"{before / 1e6:.1f} before, {holding / 1e6:.1f} holding, "
                  f"{after / 1e6:.1f} {args.settle:.0f} s after", flush=True)
    print(f"medians of {args.runs} runs, {args.count} reports held over {upstream}:")
    for name in servers.names(args):
        runs = results[name]
        per = servers.median([(h - b) / args.count for _, b, h, _ in runs])
        ratio = servers.median([a / b for _, b, _, a in runs])
        print(f"  {name:8} {per:8.0f} bytes ({per / 1024:.1f} KiB) per held report; "
              f"{args.settle:.0f} s after they closed {servers.median([a for *_, a in runs]) / 1e6:.1f}"
              f" MB resident, {ratio:.2f} x before the burst "
              f"({servers.median([b for _, b, _, _ in runs]) / 1e6:.1f} MB)")


if __name__ == "__main__":
    main()
