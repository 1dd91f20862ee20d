#!/usr/bin/env python3
"""Random bytes over one TCP connection; each end prints the SHA-256 of what it sent or received.

  checked_transfer.py serve <port>
  checked_transfer.py send <address> <port> <bytes>
"""
import hashlib
import os
import socket
import sys

CHUNK = 1 << 20


def serve(port):
    with socket.create_server(("::", port), family=socket.AF_INET6, dualstack_ipv6=True) as listener:
        connection, _ = listener.accept()
        digest = hashlib.sha256()
        with connection:
            while data := connection.recv(CHUNK):
                digest.update(data)
    print(digest.hexdigest())


def send(address, port, count):
    digest = hashlib.sha256()
    with socket.create_connection((address, port), timeout=30) as connection:
        while count > 0:
            data = os.urandom(min(CHUNK, count))
            connection.sendall(data)
            digest.update(data)
            count -= len(data)
        connection.shutdown(socket.SHUT_WR)
        connection.recv(1)  # the server's close
    print(digest.hexdigest())


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    else:
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
