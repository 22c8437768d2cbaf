#!/usr/bin/env python3
"""Timing probes for bench/run that hyperfine cannot take: moments inside a
run, read from time-stamped log and server lines. Runs inside the benchmark's
network namespace.

  probe.py exit-delay BINARY OUTFILE HOST:PORT RUNS
      Time from the collector's decision (the DEV line of a default-server
      answer) to the end of the process (its standard output closing).
  probe.py mdns BINARY OUTFILE SERVER PRINTERS PORT RUNS DELAY_MS [--ptr-only]
      Starts SERVER (the demo print server) on PORT, answers each run's mDNS
      query DELAY_MS after hearing it (responders wait 20-120 ms before
      answering a shared question) with an instance on 127.0.0.1:PORT, and
      times the answer until the server prints the printer-list request.
      With --ptr-only the answer is the PTR record alone; the SRV and A
      records go out when the program asks about the instance, and are
      timed until the request instead.
  probe.py announce-good DELAY_S PORT SERVER_LOG
      After DELAY_S seconds announces an instance on 127.0.0.1:PORT from
      127.0.0.1 (answering the browse queries from then on too) and times
      until SERVER_LOG, the demo print server's output, shows the
      printer-list request.
  probe.py mdns-queries BINARY OUTFILE SECONDS
      Gives the namespace a veth pair (IPv6 multicast does not loop over
      lo), each end with an IPv4 address of its own, runs BINARY (a
      discovery that finds nothing) and counts the browse queries sent on
      each link of each family until it ends or SECONDS pass: a query's
      source address tells the link it went out on.
  probe.py link-up BINARY OUTFILE RUNS
      Gives the namespace a veth pair whose near end (10.78.0.1) is down,
      runs BINARY (a discovery that finds nothing), brings that end up 2 s
      into the run (between the schedule's queries at 1 and 3 s) and times
      from the moment it runs `ip link set ... up` until a browse query from
      that link's address arrives at the far end. RUNS runs.
  probe.py dnssd BINARY OUTFILE SERVER PRINTERS RUNS
      In a namespace whose name server (bench/run's dnsmasq) publishes an
      instance under the search domain site1.bench.example, served at
      wide.site1.bench.example (127.0.0.31:9310), and the numbered name
      rpc.zk-printer-discovery-1.site1.bench.example (127.0.0.32:9164):
      starts SERVER on both and times each run from its start until each
      server prints its printer-list request, with the steps between the
      wide-area server's DEV lines.
  probe.py rusage OUTFILE COMMAND...
      Runs COMMAND and writes its exit code and the CPU time (user + system,
      microsecond resolution) of it and all its descendants to OUTFILE:
      those it waited for, and those it left behind (a proxy script's
      worker, killed when the program ends), which the probe reaps as
      their subreaper; their CPU time is also given apart. (Not their peak
      RSS: a process started by posix_spawn shares its parent's memory
      until it execs, and its ru_maxrss counts that.)
  probe.py peaks STOP_THREADS COMMAND...
      Runs COMMAND, samples its thread count and peak resident set from
      /proc every 20 ms, and kills it once it has more than STOP_THREADS
      threads (a safety stop for a run without limits). Prints the exit code
      or signal, the peaks, the seconds it ran and whether it was stopped.

Each prints one JSON object with the samples in milliseconds.
"""
import ctypes
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

# The question parser of the Windows checks' responder serves here too.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "windows"))
from mdns_responder import questions  # noqa: E402

SERVICE = "_vantrels._tcp.local."
MDNS_GROUP = "224.0.0.251"


def now_ms():
    return time.monotonic() * 1000.0


def exit_delay(binary, outfile, host, runs):
    samples, totals = [], []
    for _ in range(runs):
        start = now_ms()
        proc = subprocess.Popen(
            [binary, "-zklog.dev", "-hardcodedServer", host, "-out", outfile],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        decided = None
        for line in proc.stdout:
            if b"got printers from default server" in line:
                decided = now_ms()
        closed = now_ms()  # standard output closes when the process ends
        code = proc.wait()
        if code != 0 or decided is None:
            sys.exit(f"exit-delay: run ended with {code}, decision seen: {decided is not None}")
        samples.append(closed - decided)
        totals.append(closed - start)
    print(json.dumps({"decision_to_exit_ms": samples, "run_ms": totals}))


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def record(name, rtype, ttl, data, cache_flush=False):
    rclass = 0x8001 if cache_flush else 0x0001
    return encode_name(name) + struct.pack("!HHIH", rtype, rclass, ttl, len(data)) + data


def announcement(port):
    instance = "Bench." + SERVICE
    host = "bench-printers.local."
    answers = [record(SERVICE, 12, 4500, encode_name(instance))]
    additional = [
        record(instance, 33, 120, struct.pack("!HHH", 0, 0, port) + encode_name(host), True),
        record(host, 1, 120, socket.inet_aton("127.0.0.1"), True),
    ]
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additional))
    return header + b"".join(answers) + b"".join(additional)


def asked(data):
    """The (name, type) questions of a query; none for a response or bytes
    that do not parse."""
    if len(data) < 12 or struct.unpack("!H", data[2:4])[0] & 0x8000:
        return []
    try:
        return questions(data)
    except (IndexError, struct.error):
        return []


def is_browse_query(data):
    return (SERVICE.lower().rstrip("."), 12) in asked(data)


def ptr_alone():
    instance = "Bench." + SERVICE
    answers = [record(SERVICE, 12, 4500, encode_name(instance))]
    return struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"".join(answers)


def instance_answer(port):
    instance = "Bench." + SERVICE
    host = "bench-printers.local."
    answers = [record(instance, 33, 120, struct.pack("!HHH", 0, 0, port) + encode_name(host), True)]
    additional = [record(host, 1, 120, socket.inet_aton("127.0.0.1"), True)]
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additional))
    return header + b"".join(answers) + b"".join(additional)


def mdns_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if hasattr(socket, "SO_REUSEPORT"):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    mreq = socket.inet_aton(MDNS_GROUP) + socket.inet_aton("127.0.0.1")
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    # A TTL of 255, as responders send: the browser believes no other.
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    return s


PR_SET_CHILD_SUBREAPER = 36


def rusage(outfile, command):
    # Descendants that outlive their parent come to this process, so that
    # their CPU time is counted too.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    orphans_cpu = 0.0
    while True:
        try:
            _, _, orphan = os.wait4(-1, 0)
        except ChildProcessError:
            break
        orphans_cpu += orphan.ru_utime + orphan.ru_stime
    with open(outfile, "w") as f:
        json.dump({"code": os.waitstatus_to_exitcode(status),
                   "cpu_s": usage.ru_utime + usage.ru_stime + orphans_cpu,
                   "maxrss_kb": usage.ru_maxrss,
                   "orphans_cpu_s": orphans_cpu}, f)


def peaks(stop_threads, command):
    start = time.monotonic()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    threads = rss_kb = 0
    stopped = None
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key == "Threads":
                        threads = max(threads, int(value))
                    elif key == "VmHWM":
                        rss_kb = max(rss_kb, int(value.split()[0]))
        except (OSError, ValueError):
            pass
        if threads > stop_threads and stopped is None:
            stopped = time.monotonic() - start
            proc.kill()
        time.sleep(0.02)
    code = proc.wait()
    print(json.dumps({"code": code if code >= 0 else None,
                      "signal": -code if code < 0 else None,
                      "peak_threads": threads, "peak_rss_kb": rss_kb,
                      "seconds": round(time.monotonic() - start, 1),
                      "stopped_after_s": None if stopped is None else round(stopped, 2)}))


def wait_for_query(sock, wanted, deadline):
    """Reads queries until one asks `wanted` ((name, type)); its time, or None."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return None
        data = sock.recv(65536)
        if wanted in asked(data):
            return now_ms()


def mdns(binary, outfile, server, printers, port, runs, delay_ms, ptr_only=False):
    srv = subprocess.Popen([server, "--port", str(port), "--printers", printers],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    requests, cond = [], threading.Condition()

    def read_server():
        for line in srv.stdout:
            stamp = now_ms()
            if b"GET /printers" in line:
                with cond:
                    requests.append(stamp)
                    cond.notify_all()

    threading.Thread(target=read_server, daemon=True).start()
    time.sleep(0.3)  # the server has made its certificate and listens
    sock = mdns_socket()
    message = ptr_alone() if ptr_only else announcement(port)
    samples, steps, questions_after = [], [], []
    try:
        for _ in range(runs):
            proc = subprocess.Popen([binary, "-zklog.dev", "-out", outfile],
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            lines = []

            def read_log(p=proc, out=lines):
                for line in p.stdout:
                    out.append((now_ms(), line))

            reader = threading.Thread(target=read_log, daemon=True)
            reader.start()
            if wait_for_query(sock, (SERVICE.lower().rstrip("."), 12), time.monotonic() + 10) is None:
                proc.kill()
                sys.exit("mdns: no browse query heard")
            time.sleep(delay_ms / 1000.0)
            with cond:
                seen = len(requests)
            sent = now_ms()
            sock.sendto(message, (MDNS_GROUP, 5353))
            if ptr_only:
                # The program asks about the instance; its answer is timed.
                asked_at = wait_for_query(sock, (("bench." + SERVICE).lower().rstrip("."), 33),
                                          time.monotonic() + 5)
                if asked_at is None:
                    proc.kill()
                    sys.exit("mdns: no question about the instance heard")
                questions_after.append(asked_at - sent)
                sent = now_ms()
                sock.sendto(instance_answer(port), (MDNS_GROUP, 5353))
            with cond:
                if not cond.wait_for(lambda: len(requests) > seen, timeout=5):
                    proc.kill()
                    sys.exit("mdns: the server saw no printer-list request")
                arrived = requests[seen]
            samples.append(arrived - sent)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            reader.join(timeout=2)
            found = next((t for t, l in lines if b"found a good mdns record" in l), None)
            asked = next((t for t, l in lines if b"discovered from mdns" in l), None)
            if found is not None and asked is not None:
                steps.append({"answer_to_entry_ms": found - sent,
                              "entry_to_task_ms": asked - found,
                              "task_to_request_ms": arrived - asked})
    finally:
        srv.send_signal(signal.SIGTERM)
        srv.wait()
    print(json.dumps({"answer_to_request_ms": samples, "steps": steps,
                      "ptr_to_question_ms": questions_after}))


def dnssd(binary, outfile, server, printers, runs):
    seen, cond = {"wide": [], "numbered": []}, threading.Condition()

    def serve(name, address, port):
        proc = subprocess.Popen([server, "--address", address, "--port", str(port),
                                 "--printers", printers],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)

        def read():
            for line in proc.stdout:
                stamp = now_ms()
                if b"GET /printers" in line:
                    with cond:
                        seen[name].append(stamp)
                        cond.notify_all()

        threading.Thread(target=read, daemon=True).start()
        return proc

    servers = [serve("wide", "127.0.0.31", 9310), serve("numbered", "127.0.0.32", 9164)]
    time.sleep(0.3)  # the servers have made their certificates and listen
    wide, numbered, steps = [], [], []
    try:
        for _ in range(runs):
            with cond:
                before = {k: len(v) for k, v in seen.items()}
            started = now_ms()
            proc = subprocess.Popen([binary, "-zklog.dev", "-out", outfile],
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            lines = []

            def read_log(p=proc, out=lines):
                for line in p.stdout:
                    out.append((now_ms(), line))

            reader = threading.Thread(target=read_log, daemon=True)
            reader.start()
            with cond:
                if not cond.wait_for(lambda: all(len(seen[k]) > before[k] for k in seen),
                                     timeout=15):
                    proc.kill()
                    sys.exit("dnssd: a server saw no printer-list request")
                wide.append(seen["wide"][before["wide"]] - started)
                numbered.append(seen["numbered"][before["numbered"]] - started)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            reader.join(timeout=2)
            marks = {}
            for key, text in (("browse", b"looking for DNS-SD services in"),
                              ("found", b"found a good DNS-SD record"),
                              ("task", b'getting printers from "wide.'),
                              ("numbered", b"rpc.zk-printer-discovery-1.site1")):
                marks[key] = next((t for t, l in lines if text in l), None)
            if None not in (marks["browse"], marks["found"], marks["task"]):
                steps.append({"start_to_browse_ms": marks["browse"] - started,
                              "browse_to_found_ms": marks["found"] - marks["browse"],
                              "found_to_task_ms": marks["task"] - marks["found"],
                              "task_to_request_ms": wide[-1] + started - marks["task"]})
    finally:
        for s in servers:
            s.send_signal(signal.SIGTERM)
            s.wait()
    print(json.dumps({"wide_area_ms": wide, "numbered_name_ms": numbered, "steps": steps}))


def announce_good(delay_s, port, server_log):
    sock = mdns_socket()
    with open(server_log, "rb") as f:
        f.seek(0, os.SEEK_END)
        time.sleep(delay_s)
        message = announcement(port)
        announced = now_ms()
        sock.sendto(message, (MDNS_GROUP, 5353))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = f.readline()
            if not line:
                # Answer the queries meanwhile, as a responder would.
                if select.select([sock], [], [], 0.002)[0]:
                    if is_browse_query(sock.recv(65536)):
                        sock.sendto(message, (MDNS_GROUP, 5353))
                continue
            if b"GET /printers" in line:
                print(json.dumps({"announce_to_request_ms": now_ms() - announced}))
                return
    print(json.dumps({"announce_to_request_ms": None}))


def mdns_queries(binary, outfile, seconds):
    subprocess.run(["ip", "link", "add", "pdb0", "type", "veth", "peer", "name", "pdb1"],
                   check=True)
    for number, dev in enumerate(("pdb0", "pdb1")):
        subprocess.run(["ip", "addr", "add", f"10.77.{number}.1/24", "dev", dev], check=True)
        subprocess.run(["ip", "link", "set", dev, "up", "multicast", "on"], check=True)
    time.sleep(2.5)  # the link-local addresses leave their tentative state
    # Which link each source address belongs to.
    links = {}
    for line in subprocess.run(["ip", "-o", "addr"], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        fields = line.split()
        links[fields[3].split("/")[0]] = fields[1]
    socks = {}
    for family, group in ((socket.AF_INET, MDNS_GROUP), (socket.AF_INET6, "ff02::fb")):
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("", 5353))
        for index, _name in socket.if_nameindex():
            try:
                if family == socket.AF_INET:
                    mreq = struct.pack("=4sLL", socket.inet_aton(group), 0, index)
                    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
                else:
                    mreq = socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", index)
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
            except OSError:
                pass
        socks[s] = "ipv4" if family == socket.AF_INET else "ipv6"
    start = time.monotonic()
    proc = subprocess.Popen([binary, "-out", outfile], stdout=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    heard = {"ipv4": {}, "ipv6": {}}
    while proc.poll() is None and time.monotonic() - start < seconds:
        for s in select.select(list(socks), [], [], 0.2)[0]:
            data, sender = s.recvfrom(65536)
            family = socks[s]
            link = links.get(sender[0].split("%")[0], sender[0])
            at = time.monotonic() - start
            times = heard[family].setdefault(link, [])
            # A datagram is heard twice from a veth link: at its far end and
            # looped back at its own.
            if is_browse_query(data) and (not times or at - times[-1] > 0.02):
                times.append(at)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    print(json.dumps({"seconds": round(time.monotonic() - start, 1),
                      "queries": {family: {link: [round(t, 2) for t in times]
                                           for link, times in sorted(byLink.items())}
                                  for family, byLink in heard.items()}}))


def link_up(binary, outfile, runs):
    for args in (["link", "add", "pdu0", "type", "veth", "peer", "name", "pdu1"],
                 ["addr", "add", "10.78.0.1/24", "dev", "pdu0"],
                 ["addr", "add", "10.78.0.2/24", "dev", "pdu1"],
                 ["link", "set", "pdu1", "up", "multicast", "on"]):
        subprocess.run(["ip"] + args, check=True)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    mreq = struct.pack("=4sLL", socket.inet_aton(MDNS_GROUP), 0, socket.if_nametoindex("pdu1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    samples = []
    for _ in range(runs):
        subprocess.run(["ip", "link", "set", "pdu0", "down"], check=True)
        proc = subprocess.Popen([binary, "-out", outfile], stdout=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL)
        time.sleep(2.0)
        while select.select([s], [], [], 0)[0]:
            s.recv(65536)
        came_up = time.monotonic()
        subprocess.run(["ip", "link", "set", "pdu0", "up", "multicast", "on"], check=True)
        heard = None
        while heard is None and time.monotonic() - came_up < 10:
            if select.select([s], [], [], 0.5)[0]:
                data, sender = s.recvfrom(65536)
                if sender[0] == "10.78.0.1" and is_browse_query(data):
                    heard = time.monotonic()
        proc.kill()
        proc.wait()
        if heard is None:
            sys.exit("link-up: no query heard on the new link")
        samples.append((heard - came_up) * 1000)
    print(json.dumps({"link_up_to_query_ms": samples}))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "exit-delay" and len(sys.argv) == 6:
        exit_delay(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif len(sys.argv) >= 2 and sys.argv[1] == "mdns" and len(sys.argv) in (9, 10):
        mdns(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]),
             int(sys.argv[7]), int(sys.argv[8]), ptr_only=sys.argv[9:] == ["--ptr-only"])
    elif len(sys.argv) == 7 and sys.argv[1] == "dnssd":
        dnssd(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif len(sys.argv) == 5 and sys.argv[1] == "announce-good":
        announce_good(float(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "link-up":
        link_up(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 5 and sys.argv[1] == "mdns-queries":
        mdns_queries(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "peaks":
        peaks(int(sys.argv[2]), sys.argv[3:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "rusage":
        rusage(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    os.environ.pop("PYTHONSTARTUP", None)
    main()
