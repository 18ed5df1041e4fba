#!/usr/bin/env python3
"""One lookup by each resolver library and by each of resolvload's flavours,
against the same scripted name servers, compared on outcome and on the wire.

    differential.py [--only CASE] [--jobs N] [--table] PROBE_DIR RESOLVER_DOC

PROBE_DIR holds probe-glibc, probe-musl and probe-go (a library missing at
build time leaves its probe out, and its cases skip with the reason) and
flavour_probe, resolvload's resolver making one lookup as a flavour.
RESOLVER_DOC is docs/resolver.md: every difference a case documents must
be named there. Each (case, prober) runs in a private network, mount and
host-name namespace of its own, the servers on 127.0.0.2-4 port 53 and
scratch resolv.conf, hosts and nsswitch.conf mounted over /etc.

Compared: the outcome (ok, notfound, failed); and the queries the servers
saw, grouped into bursts (a gap of over 150 ms starts a new one): each
burst's queries as a multiset of (server, UDP or TCP, type, name, EDNS),
the bursts' times from the first query, and how many UDP source ports the
lookup used. Ends 1 where a difference is not documented."""

import json
import os
import selectors
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

SERVERS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
EXISTING = {"web.default.svc.cluster.local", "api.example.test", "www.example.test"}
POD_SEARCH = "search default.svc.cluster.local svc.cluster.local cluster.local"
# Each flavour and the probe of the library it stands for: musl 1.2.4's
# flavour against Debian's musl 1.2.3 too, its truncation documented.
LIBRARIES = {"glibc": "probe-glibc", "musl": "probe-musl", "musl-1.2.3": "probe-musl", "go": "probe-go"}
BURST_GAP = 0.150
TYPES = {1: "A", 28: "AAAA"}


# ---- the scripted servers (inside the namespace) ----

def read_name(message, at):
    labels = []
    while at < len(message):
        length = message[at]
        if length == 0:
            return ".".join(labels), at + 1
        if length & 0xC0:
            raise ValueError("compressed question")
        labels.append(message[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    raise ValueError("short question")


def parse_query(message):
    if len(message) < 12:
        raise ValueError("short")
    qid, flags, qdcount, _, _, arcount = struct.unpack("!HHHHHH", message[:12])
    if flags & 0x8000 or qdcount != 1:
        raise ValueError("no query")
    name, at = read_name(message, 12)
    qtype, qclass = struct.unpack("!HH", message[at:at + 4])
    return qid, flags, name, qtype, at + 4, arcount > 0


def answer(message, rcode, records=(), truncated=False):
    qid, flags, name, qtype, end, _ = parse_query(message)
    # QR, the query's opcode and RD, AA and RA: an authoritative and
    # recursive server, so that no resolver takes the reply for a referral.
    out_flags = 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | rcode
    if truncated:
        out_flags |= 0x0200
    header = struct.pack("!HHHHHH", qid, out_flags, 1, len(records), 0, 0)
    body = message[12:end]
    for rtype, data in records:
        body += b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 30, len(data)) + data
    return header + body


def address_records(name, qtype):
    if name.lower().rstrip(".") not in EXISTING:
        return None
    if qtype == 1:
        return [(1, bytes([192, 0, 2, 1]))]
    if qtype == 28:
        return [(28, bytes.fromhex("20010db8000000000000000000000001"))]
    return []


def reply_for(behaviour, message, over_tcp):
    """The reply a server of `behaviour` gives, or None for none."""
    _, _, name, qtype, _, _ = parse_query(message)
    if behaviour == "silent" or (behaviour == "noaaaa" and qtype == 28):
        return None
    if behaviour == "servfail":
        return answer(message, 2)
    if behaviour == "refused":
        return answer(message, 5)
    if behaviour in ("tc", "tcfail") and not over_tcp:
        return answer(message, 0, truncated=True)
    records = address_records(name, qtype)
    if records is None:
        return answer(message, 3)
    return answer(message, 0, records)


class Servers:
    def __init__(self, behaviours):
        self.behaviours = behaviours
        self.log = []
        self.lock = threading.Lock()
        self.selector = selectors.DefaultSelector()
        self.start = time.monotonic()
        self.stopping = False
        for index, behaviour in enumerate(behaviours):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind((SERVERS[index], 53))
            self.selector.register(udp, selectors.EVENT_READ, ("udp", index))
            if behaviour != "tcfail":
                tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                tcp.bind((SERVERS[index], 53))
                tcp.listen(16)
                self.selector.register(tcp, selectors.EVENT_READ, ("listen", index))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def note(self, index, proto, message, port):
        try:
            _, _, name, qtype, _, edns = parse_query(message)
        except (ValueError, struct.error):
            return
        with self.lock:
            self.log.append({"t": round(time.monotonic() - self.start, 4), "server": index, "proto": proto,
                             "type": TYPES.get(qtype, str(qtype)), "name": name.lower(), "edns": edns,
                             "port": port})

    def run(self):
        while not self.stopping:
            for key, _ in self.selector.select(0.05):
                kind, index = key.data
                if kind == "udp":
                    message, peer = key.fileobj.recvfrom(65535)
                    self.note(index, "udp", message, peer[1])
                    try:
                        reply = reply_for(self.behaviours[index], message, False)
                    except (ValueError, struct.error):
                        continue
                    if reply:
                        key.fileobj.sendto(reply, peer)
                elif kind == "listen":
                    conn, _ = key.fileobj.accept()
                    threading.Thread(target=self.serve_tcp, args=(conn, index), daemon=True).start()

    def serve_tcp(self, conn, index):
        conn.settimeout(10)
        try:
            while True:
                prefix = conn.recv(2, socket.MSG_WAITALL)
                if len(prefix) < 2:
                    return
                message = conn.recv(struct.unpack("!H", prefix)[0], socket.MSG_WAITALL)
                self.note(index, "tcp", message, 0)
                reply = reply_for(self.behaviours[index], message, True)
                if reply:
                    conn.sendall(struct.pack("!H", len(reply)) + reply)
        except (OSError, ValueError, struct.error):
            return
        finally:
            conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        # What a probe sent before it ended is in the sockets by now
        # (loopback delivers as it sends), read or not: a busy machine may
        # not have let the thread read it yet.
        for key in list(self.selector.get_map().values()):
            kind, index = key.data
            if kind != "udp":
                continue
            key.fileobj.setblocking(False)
            while True:
                try:
                    message, peer = key.fileobj.recvfrom(65535)
                except BlockingIOError:
                    break
                self.note(index, "udp", message, peer[1])
        with self.lock:
            return list(self.log)


def run_inside(case, command):
    """In the namespace: the files, the servers, one lookup."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["hostname", "probe"], check=True)
    scratch = tempfile.mkdtemp(prefix="differential.")
    files = {"resolv.conf": case["resolv"], "hosts": case.get("hosts", "127.0.0.1 localhost\n"),
             "nsswitch.conf": case.get("nsswitch", "hosts: files dns\n")}
    for name, text in files.items():
        path = os.path.join(scratch, name)
        with open(path, "w") as f:
            f.write(text)
        target = os.path.realpath("/etc/" + name)
        if not os.path.exists(target):
            open(target, "a").close()
        subprocess.run(["mount", "--bind", path, target], check=True)
    servers = Servers(case["servers"])
    began = time.monotonic()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GODEBUG": "netdns=go"}
    env.update(case.get("env", {}))
    try:
        done = subprocess.run(command + [case["name"]], capture_output=True, text=True, timeout=90, env=env)
        outcome = done.stdout.strip() or "failed exit %d: %s" % (done.returncode, done.stderr.strip()[:200])
    except subprocess.TimeoutExpired:
        outcome = "failed: the probe did not end in 90 s"
    elapsed = time.monotonic() - began
    log = servers.stop()
    print(json.dumps({"outcome": outcome, "elapsed": round(elapsed, 3), "queries": log}))


# ---- the cases ----

def conf(servers, *lines):
    return "".join("nameserver %s\n" % SERVERS[i] for i in range(servers)) + "".join(line + "\n" for line in lines)


def pod_cases():
    """The Kubernetes pod's shape: ndots:5 and three search domains (a
    fourth for a node's own), one to three name servers."""
    names = {"zero-dots": "web", "zero-dots-missing": "nothere", "one-dot": "web.default",
             "two-dots": "api.example.test", "two-dots-missing": "gone.example.test"}
    states = {"healthy": lambda n: ["ok"] * n, "first-silent": lambda n: ["silent"] + ["ok"] * (n - 1),
              "servfail": lambda n: ["servfail"] * n, "aaaa-dropped": lambda n: ["noaaaa"] * n,
              "truncated": lambda n: ["tc"] + ["ok"] * (n - 1)}
    cases = []
    for state, make in states.items():
        for count in (1, 2, 3):
            if state == "first-silent" and count == 1:
                continue
            for label, name in names.items():
                if state in ("aaaa-dropped", "truncated") and label.endswith("missing"):
                    continue
                search = POD_SEARCH + (" node.internal" if count == 3 else "")
                cases.append({"id": "pod/%s/%dns/%s" % (state, count, label), "name": name,
                              "resolv": conf(count, search, "options ndots:5 timeout:1 attempts:2"),
                              "servers": make(count)})
    return cases


def option_cases():
    base = "search example.test"
    plain = "options timeout:1 attempts:2"
    table = [
        ("options/single-request", "www", conf(1, base, plain + " single-request"), ["ok"]),
        ("options/use-vc", "www", conf(1, base, plain + " use-vc"), ["ok"]),
        ("options/edns0", "www", conf(1, base, plain + " edns0"), ["ok"]),
        ("options/no-aaaa", "www", conf(1, base, plain + " no-aaaa"), ["ok"]),
        ("options/attempts-1", "www", conf(2, base, "options timeout:1 attempts:1"), ["silent", "silent"]),
        ("replies/refused-then-ok", "www", conf(2, base, plain), ["refused", "ok"]),
        ("replies/all-silent", "www.example.test", conf(1, base, plain), ["silent"]),
        ("replies/truncated-no-tcp", "www.example.test", conf(2, base, plain), ["tcfail", "ok"]),
        ("names/trailing-dot", "www.example.test.", conf(1, base, plain), ["ok"]),
        ("names/ndots-reached", "www.example", conf(1, "search test", "options ndots:1 timeout:1"), ["ok"]),
        ("names/underscore", "_srv.example.test", conf(1, base, plain), ["ok"]),
        ("files/hosts-hit", "db.local", conf(1, base, plain), ["silent"]),
        ("files/nsswitch-dns-only", "db.local", conf(1, base, plain), ["ok"]),
        ("defaults/no-search", "www", conf(1, plain), ["ok"]),
    ]
    cases = []
    for case_id, name, resolv, servers in table:
        case = {"id": case_id, "name": name, "resolv": resolv, "servers": servers}
        if case_id.startswith("files/"):
            case["hosts"] = "127.0.0.1 localhost\n192.0.2.9 db.local\n"
        if case_id == "files/nsswitch-dns-only":
            case["nsswitch"] = "hosts: dns\n"
        cases.append(case)
    return cases


# Differences of a flavour from its library that are kept on purpose, each
# written in docs/resolver.md under its key: (flavour, case prefix) -> the
# aspects (outcome, queries, spread, times, ports) that may differ, with the key
# that says why. Any other aspect that differs is a fault.
DOCUMENTED = {
    ("glibc", ""): {"ports": "glibc-socket-a-round"},
    ("glibc", "pod/aaaa-dropped/"): {"queries": "glibc-partial-answer"},
    ("glibc", "replies/truncated-no-tcp"): {"queries": "glibc-stays-on-tcp"},
    ("musl", ""): {"ports": "musl-socket-a-server"},
    ("musl", "pod/servfail/"): {"spread": "musl-servfail-order"},
    ("musl-1.2.3", ""): {"ports": "musl-socket-a-server"},
    ("musl-1.2.3", "pod/servfail/"): {"spread": "musl-servfail-order"},
    ("musl", "pod/truncated/"): {"outcome": "musl-1.2.3-truncation", "queries": "musl-1.2.3-truncation"},
    ("musl", "replies/truncated-no-tcp"): {"outcome": "musl-1.2.3-truncation", "queries": "musl-1.2.3-truncation"},
}


def documented(flavour, case_id, aspects):
    """The keys that account for every aspect that differs, or None."""
    allowed = {}
    for (who, prefix), keys in DOCUMENTED.items():
        if who == flavour and case_id.startswith(prefix):
            allowed.update(keys)
    if any(aspect not in allowed for aspect in aspects):
        return None
    return sorted({allowed[aspect] for aspect in aspects})


# ---- comparing ----

def outcome_class(outcome):
    return outcome.split()[0] if outcome else "failed"


def bursts(queries):
    out = []
    last = None
    for q in sorted(queries, key=lambda q: q["t"]):
        if last is None or q["t"] - last > BURST_GAP:
            out.append({"t": q["t"], "queries": []})
        out[-1]["queries"].append((q["server"], q["proto"], q["type"], q["name"], q["edns"]))
        last = q["t"]
    first = out[0]["t"] if out else 0
    for burst in out:
        burst["t"] = round(burst["t"] - first, 3)
        burst["queries"].sort()
    return out


def ports(queries):
    return len({q["port"] for q in queries if q["proto"] == "udp"})


def differences(library, ours):
    """What tells `ours` from `library`: (aspect, line) pairs; none when alike."""
    found = []
    if outcome_class(library["outcome"]) != outcome_class(ours["outcome"]):
        found.append(("outcome", "outcome %s, ours %s" % (library["outcome"], ours["outcome"])))
    theirs, mine = bursts(library["queries"]), bursts(ours["queries"])
    if [b["queries"] for b in theirs] != [b["queries"] for b in mine] or names(library) != names(ours):
        # The same number a burst, of the same names and over the same
        # transports, spread otherwise over the servers and types: what
        # was asked again went elsewhere.
        def shape(bursts_):
            return [(len(b["queries"]), {q[3] for q in b["queries"]}, sorted(q[1] for q in b["queries"]))
                    for b in bursts_]
        spread = shape(theirs) == shape(mine) and names(library) == names(ours)
        found.append(("spread" if spread else "queries", "queries %s, ours %s" % (describe(theirs), describe(mine))))
    else:
        for a, b in zip(theirs, mine):
            if abs(a["t"] - b["t"]) > max(0.3, 0.2 * a["t"]):
                found.append(("times", "burst at %.2f s, ours at %.2f s" % (a["t"], b["t"])))
                break
    # The kernel may give a port again once its socket is closed: a count
    # within one (or a tenth) of the other's is the same.
    theirs_ports, my_ports = ports(library["queries"]), ports(ours["queries"])
    if abs(theirs_ports - my_ports) > max(1, 0.1 * max(theirs_ports, my_ports)):
        found.append(("ports", "%d UDP source ports, ours %d" % (ports(library["queries"]), ports(ours["queries"]))))
    return found


def names(run):
    """The names asked, in the order first asked: the walk over the search list."""
    seen = []
    for q in sorted(run["queries"], key=lambda q: q["t"]):
        if q["name"] not in seen:
            seen.append(q["name"])
    return seen


def describe(bursts_):
    parts = []
    for burst in bursts_:
        queries = ",".join("%s%d%s%s:%s" % (t, s + 1, "/tcp" if p == "tcp" else "", "+e" if e else "", n)
                           for s, p, t, n, e in burst["queries"])
        parts.append("@%.1f[%s]" % (burst["t"], queries))
    return " ".join(parts) or "none"


def run_one(case, command):
    inside = [sys.executable, os.path.abspath(__file__), "--inside", json.dumps(case)] + command
    done = subprocess.run(["unshare", "-mnu", "--"] + inside, capture_output=True, text=True, timeout=150)
    if done.returncode != 0:
        raise RuntimeError("%s: %s" % (case["id"], done.stderr.strip()[-400:]))
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv):
    if len(argv) >= 2 and argv[1] == "--inside":
        run_inside(json.loads(argv[2]), argv[3:])
        return 0
    only, jobs, table = None, 16, False
    args = argv[1:]
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--only":
            only = args.pop(0)
        elif flag == "--jobs":
            jobs = int(args.pop(0))
        elif flag == "--table":
            table = True
    probe_dir, doc = args
    if subprocess.run(["unshare", "-mnu", "true"]).returncode != 0:
        print("SKIP: private network, mount and host-name namespaces are not permitted here")
        return 77
    with open(doc) as f:
        doc_text = f.read()
    for key in {key for keys in DOCUMENTED.values() for key in keys.values()}:
        if "`%s`" % key not in doc_text:
            print("FAIL: the documented difference %s is not in %s" % (key, doc))
            return 1
    cases = [c for c in pod_cases() + option_cases() if not only or c["id"].startswith(only)]
    flavour_probe = os.path.join(probe_dir, "flavour_probe")
    runs = {}
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for case in cases:
            for flavour, probe in LIBRARIES.items():
                path = os.path.join(probe_dir, probe)
                if os.access(path, os.X_OK):
                    if (case["id"], probe) not in runs:
                        runs[(case["id"], probe)] = pool.submit(run_one, case, [path])
                    runs[(case["id"], flavour, "ours")] = pool.submit(run_one, case, [flavour_probe, flavour])
    tally = {}
    faults = []
    for flavour, probe in LIBRARIES.items():
        if not os.access(os.path.join(probe_dir, probe), os.X_OK):
            print("SKIP %s: %s was not built (its library or compiler is not installed)" % (flavour, probe))
            continue
        counts = {"agree": 0, "documented": 0, "fault": 0}
        for case in cases:
            library = runs[(case["id"], probe)].result()
            ours = runs[(case["id"], flavour, "ours")].result()
            found = differences(library, ours)
            keys = documented(flavour, case["id"], [aspect for aspect, _ in found]) if found else None
            verdict = "agree" if not found else "documented" if keys else "fault"
            counts[verdict] += 1
            if verdict == "fault":
                faults.append("%s %s: %s" % (flavour, case["id"], "; ".join(line for _, line in found)))
            if table:
                print("%-6s %-40s %-10s %-3d %-3d %s" % (flavour, case["id"], verdict, len(library["queries"]),
                                                         len(ours["queries"]), ",".join(keys or [])))
        tally[flavour] = counts
        print("%s: %d agree, %d documented differences, %d faults" % (
            flavour, counts["agree"], counts["documented"], counts["fault"]))
    for fault in faults:
        print("FAULT " + fault)
    if not tally:
        print("SKIP: no resolver library's probe was built")
        return 77
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
