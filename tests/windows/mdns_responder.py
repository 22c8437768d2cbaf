"""A minimal mDNS responder for the Windows tests: answers every query that
names _vantrels._tcp.local with one instance (PTR, SRV and A records) whose
host is 127.0.0.1 and whose port is given, sent to the mDNS group. It also
announces the instance every second, as responders do when they start, so
a browser that starts before the responder listens still hears of it.

With --ptr-only it answers the service's question with the PTR record alone
(as RFC 6763 allows) and never announces: the SRV and A records go only to
a question about the instance itself.

With --address the host is at that address instead, and the responder
listens and sends on the interface that holds it.

usage: mdns_responder.py PORT [--ptr-only] [--instance NAME] [--address A.B.C.D]"""
import socket
import struct
import sys

SERVICE = "_vantrels._tcp.local"
GROUP = "224.0.0.251"


def name(text):
    out = b""
    for label in text.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(owner, rtype, rclass, rdata):
    return name(owner) + struct.pack("!HHIH", rtype, rclass, 120, len(rdata)) + rdata


def answer(port, instance, address, ptr_only=False, resolve=False):
    full = instance + "." + SERVICE
    ptr = record(SERVICE, 12, 1, name(full))
    srv = record(full, 33, 0x8001, struct.pack("!HHH", 0, 0, port) + name("winetest.local"))
    a = record("winetest.local", 1, 0x8001, socket.inet_aton(address))
    if ptr_only:
        return struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0) + ptr
    if resolve:
        return struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 1) + srv + a
    return struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 2) + ptr + srv + a


def questions(data):
    """The names (lower case, dotted) and types of a query's questions."""
    out, pos = [], 12
    for _ in range(struct.unpack("!H", data[4:6])[0]):
        labels, at, jumped = [], pos, False
        while True:
            length = data[at]
            if length == 0:
                at += 1
                break
            if length & 0xC0 == 0xC0:
                if not jumped:
                    pos = at + 2
                jumped = True
                at = ((length & 0x3F) << 8) | data[at + 1]
                continue
            labels.append(data[at + 1:at + 1 + length].decode("utf-8", "replace").lower())
            at += 1 + length
        if not jumped:
            pos = at
        out.append((".".join(labels), struct.unpack("!H", data[pos:pos + 2])[0]))
        pos += 4
    return out


def main():
    port = int(sys.argv[1])
    ptr_only = "--ptr-only" in sys.argv
    instance = sys.argv[sys.argv.index("--instance") + 1] if "--instance" in sys.argv else "Wine Test"
    address = sys.argv[sys.argv.index("--address") + 1] if "--address" in sys.argv else "127.0.0.1"
    # --ttl: another TTL than a responder's, as a router-forwarded datagram has.
    ttl = int(sys.argv[sys.argv.index("--ttl") + 1]) if "--ttl" in sys.argv else 255
    full = (instance + "." + SERVICE).lower()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    # The program under Wine shares the port; set both kinds of reuse so the
    # bind works whichever of them its socket carries.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    # Sent with a TTL of 255, as every mDNS responder sends: the browser
    # believes no response that a router could have forwarded.
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
    s.settimeout(1.0)
    print("responding", flush=True)
    while True:
        try:
            data, sender = s.recvfrom(65536)
        except socket.timeout:
            if not ptr_only:
                s.sendto(answer(port, instance, address), (GROUP, 5353))
            continue
        if len(data) < 12 or data[2] & 0x80:
            continue
        try:
            asked = questions(data)
        except (IndexError, struct.error):
            continue
        if (SERVICE.lower(), 12) in asked:
            print("query from", sender, flush=True)
            s.sendto(answer(port, instance, address, ptr_only=ptr_only), (GROUP, 5353))
        if (full, 33) in asked:
            print("question about the instance from", sender, flush=True)
            s.sendto(answer(port, instance, address, resolve=True), (GROUP, 5353))


if __name__ == "__main__":
    main()
