#!/usr/bin/env python3
"""Numbered UDP datagrams whose payload carries its own hash, over IPv4, sent with the UDP
checksum off so that the receiving kernel lets a damaged payload through to this check: a
corrupted datagram that a tunnel delivered is counted here, not dropped unseen by the stack.

  checked_datagrams.py receive <port>            until SIGTERM; then prints its counts
  checked_datagrams.py send <address> <port> <count> <gap seconds> [<bytes>]

The receiver prints: received, distinct, duplicates, corrupt, and the longest silence between
two arrivals with the time (seconds since the epoch) that it ended.
"""
import hashlib
import os
import signal
import socket
import struct
import sys
import time

SO_NO_CHECK = 11
DIGEST = 16


def datagram(number, size):
    body = struct.pack("!Q", number) + os.urandom(size - 8 - DIGEST)
    return body + hashlib.sha256(body).digest()[:DIGEST]


def intact(data):
    return len(data) > 8 + DIGEST and hashlib.sha256(data[:-DIGEST]).digest()[:DIGEST] == data[-DIGEST:]


def send(address, port, count, gap, size):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.setsockopt(socket.SOL_SOCKET, SO_NO_CHECK, 1)
        start = time.monotonic()
        for number in range(count):
            # Paced against the start, so that a slow turn does not slow the whole stream.
            delay = start + number * gap - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sender.sendto(datagram(number, size), (address, port))


def receive(port):
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    seen = set()
    received = duplicates = corrupt = 0
    last = None
    longest_gap, gap_end = 0.0, 0.0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("0.0.0.0", port))
        receiver.settimeout(0.1)
        print("listening", flush=True)
        while not stopping:
            try:
                data = receiver.recv(65536)
            except (socket.timeout, InterruptedError):
                continue
            now = time.time()
            received += 1
            if last is not None and now - last > longest_gap:
                longest_gap, gap_end = now - last, now
            last = now
            if not intact(data):
                corrupt += 1
                continue
            number = struct.unpack("!Q", data[:8])[0]
            if number in seen:
                duplicates += 1
            seen.add(number)
    print(f"received={received} distinct={len(seen)} duplicates={duplicates} corrupt={corrupt} "
          f"longest_gap={longest_gap:.3f} gap_end={gap_end:.3f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "receive":
        receive(int(sys.argv[2]))
    else:
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]),
             int(sys.argv[6]) if len(sys.argv) > 6 else 512)
