"""A minimal mDNS responder for the Windows tests: answers every query that
names _vantrels._tcp.local with one instance (PTR, SRV and A records) whose
host is 127.0.0.1 and whose port is given, sent to the mDNS group. It also
announces the instance every second, as responders do when they start, so
a browser that starts before the responder listens still hears of it."""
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


def answer(port):
    instance = "Wine Test." + SERVICE
    ptr = record(SERVICE, 12, 1, name(instance))
    srv = record(instance, 33, 0x8001, struct.pack("!HHH", 0, 0, port) + name("winetest.local"))
    a = record("winetest.local", 1, 0x8001, socket.inet_aton("127.0.0.1"))
    return struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 2) + ptr + srv + a


def main():
    port = int(sys.argv[1])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    # The program under Wine shares the port; set both kinds of reuse so the
    # bind works whichever of them its socket carries.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.settimeout(1.0)
    print("responding", flush=True)
    while True:
        try:
            data, sender = s.recvfrom(65536)
        except socket.timeout:
            s.sendto(answer(port), (GROUP, 5353))
            continue
        if len(data) < 12 or data[2] & 0x80 or name(SERVICE)[:-1] not in data:
            continue
        print("query from", sender, flush=True)
        s.sendto(answer(port), (GROUP, 5353))


main()
