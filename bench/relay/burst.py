#!/usr/bin/env python3
"""CPU of a new upstream connection: a burst of reports against a cold pool.

Each server (the service, another build with --other, nginx) is started afresh for each burst,
answers two reports one after the other (so that it has a TLS session for the upstream, as it
would after serving a while, and one or two connections in its pool), and then gets COUNT
limit=3 country reports at once, each on a connection of its own: every report but the first
few needs two new upstream connections. The server's CPU time over the burst is taken from
/proc (every thread, nginx's workers), the new connections are counted where they arrive (the
mock for plain http, the TLS terminator for TLS). The same burst goes over plain http, TLS 1.3
and TLS 1.2; what TLS adds per new connection is the burst's CPU over TLS less that over plain
http, over the new TLS connections. Run from the repository root:

  scripts/install-deps --bench && make build
  bench/relay/burst.py [--count 2000] [--runs 5] [--other BINARY] [--upstreams plain,tls,tls12]

Cores as bench/relay/run.sh (SERVER_CPUS, MOCK_CPUS, LOAD_CPUS, TERMINATOR_CPUS).
"""
import argparse
import os
import time

import servers


def one_burst(processes, name, binary, env, upstream, count):
    server, port = processes.server(name, binary, upstream, env)
    try:
        target = servers.path(name, "country", upstream)
        for _ in range(2):
            if servers.burst(port, target, 1) != 1:
                raise RuntimeError(f"burst: {name} does not answer {target}")
        time.sleep(0.5)
        new = servers.terminator_accepts if upstream != "plain" else (
            lambda: servers.mock_counters()["plainConnections"])
        cpu, connections = servers.cpu_seconds(server.pid), new()
        whole = servers.burst(port, target, count)
        time.sleep(0.5)  # the connections the pool does not keep are closed
        cpu, connections = servers.cpu_seconds(server.pid) - cpu, new() - connections
    finally:
        servers.stop(server)
        processes.started.remove(server)
    if whole != count:
        raise RuntimeError(f"burst: {name} answered {whole} of {count} reports whole")
    return cpu, connections


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--upstreams", default="plain,tls,tls12")
    servers.add_server_arguments(parser)
    args = parser.parse_args()
    upstreams = args.upstreams.split(",")
    results = {}
    with servers.Processes() as processes:
        processes.upstreams()
        for run, name, binary, env in servers.rounds(args, args.runs):
            for upstream in upstreams:
                cpu, connections = one_burst(processes, name, binary, env, upstream, args.count)
                results.setdefault((name, upstream), []).append((cpu, connections))
                print(f"run {run + 1} {name:8} {upstream:6} {cpu * 1e6 / args.count:8.1f} us "
                      f"CPU per report, {connections} new upstream connections", flush=True)
    print(f"medians of {args.runs} runs, bursts of {args.count} reports:")
    for name in servers.names(args):
        for upstream in upstreams:
            runs = results[(name, upstream)]
            line = (f"  {name:8} {upstream:6} "
                    f"{servers.median([c for c, _ in runs]) * 1e6 / args.count:8.1f} us CPU per "
                    f"report, {servers.median([n for _, n in runs]):.0f} new connections")
            if upstream != "plain" and "plain" in upstreams:
                extra = [(c - p) / n * 1e3 for (c, n), (p, _) in
                         zip(runs, results[(name, "plain")]) if n > 0]
                line += f", {servers.median(extra):.3f} ms more CPU per new TLS connection"
            print(line)


if __name__ == "__main__":
    os.nice(0)
    main()
