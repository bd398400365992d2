"""The relay's processes for burst.py and held.py: the mock upstream, the TLS terminator in
front of it, nginx relaying reports and builds of the service, each on cores of its own; the
CPU time and resident memory of a server's processes; many reports sent at once.

Ports as bench/relay/run.sh: the service 8080 (another build 8082), nginx 8081, the mock's plain
listener 18080, the terminator 18443 (TLS 1.2 and 1.3), 18442 (TLS 1.2) and 18444 (its status),
each moved by PORT_OFFSET.
"""
import asyncio
import json
import os
import re
import subprocess
import threading
import time
import urllib.request

CERTS = "/tmp/conservation-relay-certs"
OFFSET = int(os.environ.get("PORT_OFFSET", "0"))
BUILD = os.environ.get("BUILD", "build/release")
MOCK = f"{BUILD}/tests/support/mock_upstream"
CPUS = {
    "server": os.environ.get("SERVER_CPUS", "0,1"),
    "mock": os.environ.get("MOCK_CPUS", "2,3"),
    "load": os.environ.get("LOAD_CPUS", "4,5"),
    "terminator": os.environ.get("TERMINATOR_CPUS", "6,7"),
}


def port(number):
    return number + OFFSET


# Where each kind of upstream is: the service's base address, nginx's path prefix.
UPSTREAMS = {
    "plain": (f"http://127.0.0.1:{port(18080)}/", ""),
    "tls": (f"https://127.0.0.1:{port(18443)}/", "/tls"),
    "tls12": (f"https://127.0.0.1:{port(18442)}/", "/tls12"),
}


def moved_conf(name):
    """A copy of the nginx configuration `name` with its ports (and pid file) moved by the offset,
    as bench/relay/ports.sh writes it."""
    with open(f"bench/relay/{name}") as original:
        text = original.read()
    for number in (8081, 18080, 18442, 18443, 18444):
        text = re.sub(rf"\b{number}\b", str(port(number)), text)
    text = text.replace(".pid;", f"-{OFFSET}.pid;")
    path = f"/tmp/conservation-relay-{OFFSET}-{name}"
    with open(path, "w") as moved:
        moved.write(text)
    return path
# The service's path of each report, and nginx's.
REPORTS = {
    "country": ("/conservation/v1/country/NO&limit=3", "/country"),
    "species-hang": ("/conservation/v1/species/fault-hang", "/species-hang"),
}


class Processes:
    """Processes started for a measurement, stopped at its end."""

    def __init__(self):
        self.started = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for process in reversed(self.started):
            stop(process)

    def start(self, cpus, command, env=None):
        process = subprocess.Popen(["taskset", "-c", CPUS[cpus]] + command, env=env,
                                   stdout=subprocess.DEVNULL)
        self.started.append(process)
        return process

    def upstreams(self):
        """The mock and the TLS terminator, for the whole measurement."""
        if not os.path.exists(f"{CERTS}/ca.pem"):
            subprocess.run(["sh", "tests/support/make_test_certs.sh", CERTS], check=True)
        self.start("mock", [MOCK, "--http-port", str(port(18080)), "--no-tls"])
        self.start("terminator", ["nginx", "-c", moved_conf("terminator.conf")])
        wait_until(lambda: answers(port(18080), "/_mock/stats"))
        wait_until(lambda: answers(port(18444), "/status"))

    def server(self, name, binary, upstream, env=""):
        """The server `name` (service, other or nginx), with what it needs to be ready."""
        if name == "nginx":
            process = self.start("server", ["nginx", "-c", moved_conf("nginx.conf")])
            listening = port(8081)
        else:
            listening = port(8080 if name == "service" else 8082)
            base = UPSTREAMS[upstream][0]
            environment = dict(os.environ, PORT=str(listening), CONSERVATION_GBIF_URL=base,
                               CONSERVATION_RESTCOUNTRIES_URL=base,
                               CONSERVATION_CA_BUNDLE=f"{CERTS}/ca.pem")
            for pair in env.split():
                key, value = pair.split("=", 1)
                environment[key] = value
            process = self.start("server", [binary], environment)
        wait_until(lambda: process.poll() is not None or answers(listening, "/"))
        if process.poll() is not None:
            raise RuntimeError(f"relay: {name} ended at start")
        return process, listening


def add_server_arguments(parser):
    """The options that choose the servers of a measurement."""
    parser.add_argument("--binary", default=f"{BUILD}/conservation")
    parser.add_argument("--other", help="another build of the service, in the same rounds")
    parser.add_argument("--other-env", default="", help="its environment: NAME=value ...")
    parser.add_argument("--service-env", default="", help="the service's: NAME=value ...")
    parser.add_argument("--servers", default="", help="only these, comma-separated")


def rounds(args, runs):
    """Each run's servers, in an order that turns each run: (run, name, binary, environment)."""
    binaries = {"service": args.binary, "other": args.other, "nginx": None}
    envs = {"service": args.service_env, "other": args.other_env, "nginx": ""}
    order = names(args)
    for run in range(runs):
        for name in order[run % len(order):] + order[:run % len(order)]:
            yield run, name, binaries[name], envs[name]


def names(args):
    everyone = ["service"] + (["other"] if args.other else []) + ["nginx"]
    return [n for n in everyone if not args.servers or n in args.servers.split(",")]


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def answers(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2) as answer:
            return answer.status == 200
    except OSError:
        return False


def wait_until(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("relay: gave up waiting")
        time.sleep(0.1)


def path(name, report, upstream):
    service, nginx = REPORTS[report]
    return UPSTREAMS[upstream][1] + nginx if name == "nginx" else service


def family(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            pids += [int(p) for p in children.read().split()]
    except OSError:
        pass
    return pids


def cpu_seconds(pid):
    """CPU time of the process, every thread of it, and its children, in seconds."""
    total = 0
    for p in family(pid):
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/schedstat") as stat:
                    total += int(stat.read().split()[0])
        except OSError:
            pass
    return total / 1e9


def resident(pid):
    """Resident memory of the process and its children, in bytes."""
    total = 0
    for p in family(pid):
        with open(f"/proc/{p}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) * 1024
    return total


def mock_counters():
    with urllib.request.urlopen(f"http://127.0.0.1:{port(18080)}/_mock/stats") as answer:
        return json.load(answer)


def terminator_accepts():
    with urllib.request.urlopen(f"http://127.0.0.1:{port(18444)}/status") as answer:
        return int(re.search(rb"\n\s*(\d+)\s+\d+\s+\d+", answer.read()).group(1))


async def _report(port, target, hold=None, sent=None):
    """One report on a connection of its own: its answer came back whole, or (with `hold`) it
    was sent and is held until `hold` is set."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET {target} HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    if hold is not None:
        sent.append(True)
        await hold.wait()
        writer.close()
        return True
    answer = await reader.read()
    writer.close()
    return answer.startswith(b"HTTP/1.1 200") and len(answer) > 200


def burst(port, target, count):
    """`count` reports sent at once, each on a connection of its own; how many came back whole."""
    async def run():
        tasks = [asyncio.create_task(_report(port, target)) for _ in range(count)]
        return sum(await asyncio.gather(*tasks))
    return asyncio.run(run())


class Held:
    """Reports sent `batch` at a time, `pause` seconds apart, and held open (their upstream never
    answers) until release(); a thread of its own keeps their connections served meanwhile."""

    def __init__(self, port, target, count, batch=100, pause=0.02):
        self.loop = asyncio.new_event_loop()
        self.sent = []
        ready = threading.Event()

        async def hold():
            self.event = asyncio.Event()
            ready.set()
            tasks = []
            for i in range(count):
                tasks.append(asyncio.create_task(_report(port, target, self.event, self.sent)))
                if batch and (i + 1) % batch == 0:
                    await asyncio.sleep(pause)
            await asyncio.gather(*tasks)

        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(hold(),),
                                       daemon=True)
        self.thread.start()
        ready.wait()
        wait_until(lambda: len(self.sent) == count, 120)

    def release(self):
        self.loop.call_soon_threadsafe(self.event.set)
        self.thread.join()
        self.loop.close()


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2
