"""The hosts at both ends of the tunnel for the Windows engine's interop test.

The engine's host has no stack of its own: its packets are whole IPv4 packets that go into and
come out of the engine's adapter through the relay socket of engine_peer (see
engine_peer_windows.cpp). The peer's host is the Linux stack behind wireguard-go, reached with
plain sockets.

  tunnel_host.py ping <relay port> <own address> <peer address>
  tunnel_host.py send <relay port> <own address> <peer address> <peer port> <count>
  tunnel_host.py answer <relay port> <own address> <count>
  tunnel_host.py udp-echo <own address> <port> <count>
  tunnel_host.py udp-send <peer address> <peer port> <count>

send and udp-send send <count> datagrams of random bytes and sizes to an echo and check that each
comes back intact; answer and udp-echo are those echoes. Each exits non-zero on a fault and gives
up after a minute.
"""

import os
import random
import socket
import struct
import sys
import time

UDP, ICMP = 17, 1
SOURCE_PORT = 40000
DEADLINE = 60.0
IDLE = 10.0
WINDOW = 32


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(protocol, source, destination, payload):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), random.getrandbits(16), 0,
                         64, protocol, 0, socket.inet_aton(source), socket.inet_aton(destination))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + payload


def udp_checksum(source, destination, segment):
    pseudo = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack(
        "!BBH", 0, UDP, len(segment))
    return checksum(pseudo + segment) or 0xFFFF


def udp_packet(source, source_port, destination, destination_port, data):
    segment = struct.pack("!HHHH", source_port, destination_port, 8 + len(data), 0) + data
    segment = segment[:6] + struct.pack("!H", udp_checksum(source, destination, segment)) + segment[8:]
    return ipv4(UDP, source, destination, segment)


class BadPacket(Exception):
    pass


def parse_ipv4(packet):
    """(protocol, source, destination, payload) of a well-formed IPv4 packet."""
    if len(packet) < 20 or packet[0] != 0x45:
        raise BadPacket("not a plain IPv4 packet: %s" % packet[:20].hex())
    total = struct.unpack("!H", packet[2:4])[0]
    if total != len(packet):
        raise BadPacket("length field %d for a packet of %d bytes" % (total, len(packet)))
    if checksum(packet[:20]) != 0:
        raise BadPacket("bad IPv4 header checksum")
    return packet[9], socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20]), packet[20:]


def parse_udp(packet):
    """(source, source port, destination, destination port, data) of a checked UDP packet."""
    protocol, source, destination, segment = parse_ipv4(packet)
    if protocol != UDP or len(segment) < 8:
        raise BadPacket("not UDP (protocol %d)" % protocol)
    source_port, destination_port, length, sum_field = struct.unpack("!HHHH", segment[:8])
    if length != len(segment):
        raise BadPacket("UDP length %d for %d bytes" % (length, len(segment)))
    if sum_field and checksum(socket.inet_aton(source) + socket.inet_aton(destination) +
                              struct.pack("!BBH", 0, UDP, len(segment)) + segment) != 0:
        raise BadPacket("bad UDP checksum")
    return source, source_port, destination, destination_port, segment[8:]


def relay_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.connect(("127.0.0.1", port))
    s.send(b"")  # tells the relay where the host is
    s.settimeout(1.0)
    return s


def datagrams(count, seed):
    """`count` payloads of random bytes and sizes, each led by its number."""
    generator = random.Random(seed)
    return [struct.pack("!I", i) + generator.randbytes(generator.randrange(0, 1300))
            for i in range(count)]


def exchange(payloads, send, receive):
    """Sends the payloads with at most WINDOW awaiting their echo; each echo must equal what went
    out. `receive` returns one echoed payload, or None after a second with nothing."""
    echoed, sent = 0, 0
    waiting = {}
    deadline, heard = time.monotonic() + DEADLINE, time.monotonic()
    while echoed < len(payloads):
        while sent < len(payloads) and len(waiting) < WINDOW:
            waiting[sent] = payloads[sent]
            send(payloads[sent])
            sent += 1
        now = time.monotonic()
        if now > deadline or now - heard > IDLE:
            sys.exit("echoed %d/%d; waiting for %s" % (echoed, len(payloads), sorted(waiting)[:8]))
        data = receive()
        if data is None:
            continue
        heard = time.monotonic()
        number = struct.unpack("!I", data[:4])[0] if len(data) >= 4 else -1
        if waiting.get(number) != data:
            sys.exit("datagram %d came back changed or twice (%d bytes)" % (number, len(data)))
        del waiting[number]
        echoed += 1
    print("echoed %d/%d" % (echoed, len(payloads)))


def ping(relay_port, own, peer):
    s = relay_socket(int(relay_port))
    ident, data = os.getpid() & 0xFFFF, os.urandom(56)
    deadline = time.monotonic() + DEADLINE
    for sequence in range(1, 1000):
        if time.monotonic() > deadline:
            sys.exit("no echo reply from %s" % peer)
        body = struct.pack("!BBHHH", 8, 0, 0, ident, sequence) + data
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        s.send(ipv4(ICMP, own, peer, body))
        try:
            packet = s.recv(0x10000)
        except socket.timeout:
            continue  # the first ones may go before the handshake has ended
        protocol, source, destination, reply = parse_ipv4(packet)
        if protocol == ICMP and source == peer and destination == own and len(reply) >= 8:
            kind, _, _, got_ident, got_sequence = struct.unpack("!BBHHH", reply[:8])
            if checksum(reply) != 0:
                sys.exit("echo reply with a bad ICMP checksum")
            if kind == 0 and got_ident == ident and reply[8:] == data:
                print("echo reply from %s, sequence %d" % (peer, got_sequence))
                return
        print("not the reply: %s" % packet[:28].hex())


def send(relay_port, own, peer, peer_port, count):
    s = relay_socket(int(relay_port))
    peer_port = int(peer_port)

    def receive():
        try:
            packet = s.recv(0x10000)
        except socket.timeout:
            return None
        source, source_port, destination, destination_port, data = parse_udp(packet)
        if (source, source_port, destination, destination_port) != (peer, peer_port, own, SOURCE_PORT):
            sys.exit("echo from %s:%d to %s:%d" % (source, source_port, destination, destination_port))
        return data

    exchange(datagrams(int(count), 1),
             lambda data: s.send(udp_packet(own, SOURCE_PORT, peer, peer_port, data)), receive)


def answer(relay_port, own, count):
    s = relay_socket(int(relay_port))
    deadline, answered = time.monotonic() + DEADLINE, 0
    while answered < int(count):
        if time.monotonic() > deadline:
            sys.exit("answered %d/%s" % (answered, count))
        try:
            packet = s.recv(0x10000)
        except socket.timeout:
            continue
        source, source_port, destination, destination_port, data = parse_udp(packet)
        if destination != own:
            sys.exit("a packet for %s reached the engine's host" % destination)
        s.send(udp_packet(own, destination_port, source, source_port, data))
        answered += 1
    print("answered %d" % answered)


def udp_echo(own, port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((own, int(port)))
    s.settimeout(DEADLINE)
    for _ in range(int(count)):
        data, sender = s.recvfrom(0x10000)
        s.sendto(data, sender)
    print("echoed %s" % count)


def udp_send(peer, peer_port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.connect((peer, int(peer_port)))
    s.settimeout(1.0)

    def receive():
        try:
            return s.recv(0x10000)
        except socket.timeout:
            return None

    exchange(datagrams(int(count), 2), s.send, receive)


if __name__ == "__main__":
    commands = {"ping": ping, "send": send, "answer": answer, "udp-echo": udp_echo,
                "udp-send": udp_send}
    try:
        commands[sys.argv[1]](*sys.argv[2:])
    except BadPacket as fault:
        sys.exit("bad packet: %s" % fault)
