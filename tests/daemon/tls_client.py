#!/usr/bin/python3
"""A TLS client for the daemon tests, on Python's own ssl module.

  tls_client.py native PORT CA [COMMAND...]   greeting, then each command line; prints the
                                              TLS version and every line received
  tls_client.py http PORT CA PATH             one GET; prints the TLS version and the response
  tls_client.py version PORT CA VERSION       a handshake offering only VERSION ("TLSv1_1" ...)
  tls_client.py websocket PORT CA            the browser client's WebSocket handshake from the
                                              page's https origin; prints the answer's status
                                              line and the first frame's text
  tls_client.py burn PORT CA NAME TEXT        a new session with the file NAME holding TEXT,
                                              burnt; prints every reply
  tls_client.py upload PORT CA NAME MB        as burn, with MB megabytes of random bytes
                                              sent in pieces of 1 MB; prints every reply and
                                              the bytes' SHA-256

The server is verified against the CA file, by its address 127.0.0.1. A handshake that fails
prints "handshake failed: <reason>" and exits with status 3.
"""
import hashlib
import random
import socket
import ssl
import sys


def connect(port, ca, version=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(ca)
    if version is not None:
        # An old protocol needs the old security level of the library to be offered at all.
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = getattr(ssl.TLSVersion, version)
        context.maximum_version = getattr(ssl.TLSVersion, version)
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        return context.wrap_socket(raw, server_hostname="127.0.0.1")
    except (ssl.SSLError, OSError) as error:
        print("handshake failed: %s" % error)
        sys.exit(3)


def read_reply(stream):
    """Lines up to the final OK or ERR line."""
    lines = []
    while True:
        line = stream.readline()
        if not line:
            return lines
        line = line.rstrip("\r\n")
        lines.append(line)
        if line.startswith("OK") or line.startswith("ERR"):
            return lines


def native(port, ca, commands):
    tls = connect(port, ca)
    print(tls.version())
    # The method word instead of ten seconds of silence.
    tls.sendall(b"KILN\n")
    stream = tls.makefile("rw", encoding="latin-1", newline="")
    for line in read_reply(stream):
        print(line)
    for command in commands:
        stream.write(command + "\n")
        stream.flush()
        for line in read_reply(stream):
            print(line)
    tls.close()


def http(port, ca, path):
    tls = connect(port, ca)
    print(tls.version())
    tls.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    data = b""
    while True:
        chunk = tls.recv(65536)
        if not chunk:
            break
        data += chunk
    sys.stdout.write(data.decode("latin-1"))
    tls.close()


def websocket(port, ca):
    tls = connect(port, ca)
    origin = "https://127.0.0.1:%d" % port
    tls.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (port, origin)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    print(head.split(b"\r\n")[0].decode())
    # The first frame the server sends: short, unmasked.
    while len(rest) < 2 or len(rest) < 2 + (rest[1] & 0x7F):
        chunk = tls.recv(65536)
        if not chunk:
            break
        rest += chunk
    if len(rest) >= 2 and rest[1] & 0x7F < 126:
        print(rest[2:2 + (rest[1] & 0x7F)].decode("latin-1"))
    tls.close()


def burn(port, ca, name, text):
    tls = connect(port, ca)
    tls.sendall(b"KILN\n")
    stream = tls.makefile("rw", encoding="latin-1", newline="")
    for line in read_reply(stream):
        print(line)
    data = text.encode()
    for command, payload in (("setProtocol 3", b""), ("newSession disc", b""),
                             ("setRockRidge", b""),
                             ("putFile %s %d 644 0" % (name, len(data)), data),
                             ("burnSession", b"")):
        stream.write(command + "\n")
        stream.flush()
        if payload:
            tls.sendall(payload)
        for line in read_reply(stream):
            print(line)
    tls.close()


def upload(port, ca, name, megabytes):
    tls = connect(port, ca)
    tls.sendall(b"KILN\n")
    stream = tls.makefile("rw", encoding="latin-1", newline="")
    for line in read_reply(stream):
        print(line)
    # Random, so that a piece lost, doubled or out of its place shows in the digest.
    data = random.Random(name).randbytes(megabytes << 20)
    for command in ("setProtocol 3", "newSession disc", "setRockRidge",
                    "putFile %s %d 644 0" % (name, len(data))):
        stream.write(command + "\n")
        stream.flush()
    for piece in range(0, len(data), 1 << 20):
        tls.sendall(data[piece:piece + (1 << 20)])
    stream.write("burnSession\n")
    stream.flush()
    for _ in range(5):
        for line in read_reply(stream):
            print(line)
    print("sha256 " + hashlib.sha256(data).hexdigest())
    tls.close()


def main():
    mode, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "native":
        native(port, ca, sys.argv[4:])
    elif mode == "http":
        http(port, ca, sys.argv[4])
    elif mode == "version":
        tls = connect(port, ca, sys.argv[4])
        print(tls.version())
    elif mode == "websocket":
        websocket(port, ca)
    elif mode == "burn":
        burn(port, ca, sys.argv[4], sys.argv[5])
    elif mode == "upload":
        upload(port, ca, sys.argv[4], int(sys.argv[5]))


if __name__ == "__main__":
    main()
