#!/usr/bin/env python3
"""A stand-in DCE/RPC server on an ncalrpc socket, written from the protocol's PDU formats alone, so that the
module's runtime meets a peer that shares none of its code. It accepts the first presentation context of each
bind with NDR 2.0 and answers every request with a fault carrying the NCA status given on the command line."""
import argparse
import os
import signal
import socket
import struct
import sys
import threading

NDR20 = bytes.fromhex("045d888aeb1cc9119fe808002b104860") + struct.pack("<HH", 2, 0)
BIND, BIND_ACK, REQUEST, FAULT = 11, 12, 0, 3
FIRST_AND_LAST = 0x03
LITTLE_ENDIAN = 0x10


def header(ptype, call_id, body_length):
    return struct.pack("<BBBB4sHHI", 5, 0, ptype, FIRST_AND_LAST, bytes([LITTLE_ENDIAN, 0, 0, 0]),
                       16 + body_length, 0, call_id)


def read_pdu(conn):
    head = b""
    while len(head) < 16:
        chunk = conn.recv(16 - len(head))
        if not chunk:
            return None
        head += chunk
    length = struct.unpack_from("<H", head, 8)[0]
    body = b""
    while len(head) + len(body) < length:
        chunk = conn.recv(length - 16 - len(body))
        if not chunk:
            return None
        body += chunk
    return head + body


def bind_ack(pdu):
    call_id = struct.unpack_from("<I", pdu, 12)[0]
    max_xmit, max_recv, _group, count = struct.unpack_from("<HHIB", pdu, 16)
    address = b"standin\0"
    body = struct.pack("<HHIH", max_recv, max_xmit, 0x5353, len(address)) + address
    body += b"\0" * ((-(16 + len(body))) % 4)
    body += struct.pack("<B3x", count)
    for index in range(count):
        body += struct.pack("<HH", 0, 0) + NDR20 if index == 0 else struct.pack("<HH", 2, 2) + b"\0" * 20
    return header(BIND_ACK, call_id, len(body)) + body


def fault(pdu, status):
    call_id = struct.unpack_from("<I", pdu, 12)[0]
    context = struct.unpack_from("<H", pdu, 20)[0]
    body = struct.pack("<IHBBII", 0, context, 0, 0, status, 0)
    return header(FAULT, call_id, len(body)) + body


def serve(conn, status):
    with conn:
        while (pdu := read_pdu(conn)) is not None:
            if pdu[2] == BIND:
                conn.sendall(bind_ack(pdu))
            elif pdu[2] == REQUEST and pdu[3] & 0x02:
                conn.sendall(fault(pdu, status))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--socket", required=True, help="path of the endpoint socket to listen on")
    parser.add_argument("--fault", required=True, type=lambda text: int(text, 0),
                        help="NCA status of every fault, e.g. 0x1c010003 (nca_s_unk_if)")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(options.socket)
    listener.listen(16)
    print("listening on " + options.socket, file=sys.stderr, flush=True)
    try:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn, options.fault), daemon=True).start()
    except KeyboardInterrupt:
        pass
    finally:
        os.unlink(options.socket)


if __name__ == "__main__":
    main()
