#!/usr/bin/python3
"""agent-service against an independent DCE/RPC client: python3-impacket's runtime and NDR, over the
service's ncalrpc socket. Starts the service on a registry of its own in a private ncalrpc directory, checks
binds (several contexts in one, alter_context, NDR64), the three procedures, and the NCA codes of faults and
refusals; then, with PDUs built by impacket's own structures, cancels, orphans, protocol violations, association
groups and small fragment sizes. Stops the service with SIGTERM. Exit status 0 when every check holds."""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile

from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.dtypes import LONG, WSTR
from impacket.dcerpc.v5.ndr import NDRCALL, NDRUniConformantArray
from impacket.dcerpc.v5.rpcrt import (MSRPC_ALTERCTX, MSRPC_BIND, MSRPC_BINDACK, MSRPC_BINDNAK, MSRPC_CO_CANCEL,
                                      MSRPC_FAULT, MSRPC_ORPHANED, MSRPC_RESPONSE, PFC_DID_NOT_EXECUTE,
                                      PFC_FIRST_FRAG, PFC_LAST_FRAG, CtxItem, DCERPC_v5, DCERPCException,
                                      MSRPCBind, MSRPCBindAck, MSRPCHeader, MSRPCRequestHeader)
from impacket.uuid import uuidtup_to_bin

INTERFACE = uuidtup_to_bin(("ecb990b6-9e54-4345-92d2-2d024dda666c", "1.0"))
UNKNOWN_INTERFACE = uuidtup_to_bin(("11111111-2222-3333-4444-555555555555", "1.0"))
NDR64 = ("71710533-BEBA-4937-8319-B5DBEF9CCC36", "1.0")
ENDPOINT = "KelmVandrelRpcEndpointV3"
REGISTRY = "device 1 7\ndevice 2 0\nid kelm-sensor-01\n"


class BYTE_ARRAY(NDRUniConformantArray):
    item = "c"


class RpcGetNBDeviceStatus(NDRCALL):
    opnum = 0
    structure = (("deviceCode", LONG), ("deviceStatus", LONG))


class RpcGetNBDeviceStatusResponse(NDRCALL):
    structure = (("deviceStatus", LONG), ("ErrorCode", LONG))


class RpcDeviceIdExist(NDRCALL):
    opnum = 1
    structure = (("deviceId", WSTR),)


class RpcDeviceIdExistResponse(NDRCALL):
    structure = (("ErrorCode", LONG),)


class RpcAgentRequest(NDRCALL):
    opnum = 2
    structure = (("requestCode", LONG), ("bufferSize", LONG), ("buffer", BYTE_ARRAY))


class RpcAgentRequestResponse(NDRCALL):
    structure = (("buffer", BYTE_ARRAY), ("ErrorCode", LONG))


class RpcOutOfRange(NDRCALL):
    opnum = 9
    structure = (("value", LONG),)


class RpcOutOfRangeResponse(NDRCALL):
    structure = (("ErrorCode", LONG),)


class UnixTransport(transport.DCERPCTransport):
    """ncalrpc as this platform carries it: a Unix stream socket named after the endpoint."""

    def __init__(self, path):
        transport.DCERPCTransport.__init__(self, "localhost", 0)
        self.path = path
        self.sock = None

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(20)
        self.sock.connect(self.path)
        return 1

    def disconnect(self):
        self.sock.close()

    def send(self, data, forceWriteAndx=0, forceRecv=0):
        self.sock.sendall(data)

    def recv(self, forceRecv=0, count=0):
        if not count:
            return self.sock.recv(8192)
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("the service closed the connection")
            data += chunk
        return data

    def get_socket(self):
        return self.sock


FAILURES = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what)
    if not condition:
        FAILURES.append(what)


def connect(path, transfer_syntax=None, bogus_binds=0):
    dce = DCERPC_v5(UnixTransport(path))
    dce.connect()
    if transfer_syntax is None:
        dce.bind(INTERFACE, bogus_binds=bogus_binds)
    else:
        dce.bind(INTERFACE, transfer_syntax=transfer_syntax, bogus_binds=bogus_binds)
    return dce


def device_status(dce, code):
    request = RpcGetNBDeviceStatus()
    request["deviceCode"] = code
    request["deviceStatus"] = -1
    return dce.request(request, checkError=False)


# impacket names the NCA status of a fault PDU in its exception's text.
def fault_name(call):
    try:
        call()
    except DCERPCException as failure:
        return str(failure)
    return ""


def run_checks(path):
    for name, syntax in (("NDR 2.0", None), ("NDR64", NDR64)):
        dce = connect(path, syntax)
        answer = device_status(dce, 1)
        check(answer["ErrorCode"] == 1 and answer["deviceStatus"] == 7, name + ": RpcGetNBDeviceStatus(1) is 1, status 7")
        request = RpcDeviceIdExist()
        request["deviceId"] = "kelm-sensor-01\x00"
        check(dce.request(request, checkError=False)["ErrorCode"] == 1, name + ": RpcDeviceIdExist finds a known identifier")
        request = RpcAgentRequest()
        request["requestCode"] = 2
        request["bufferSize"] = 5
        request["buffer"] = list(b"\x00\x01\x02\x03\x04")
        answer = dce.request(request, checkError=False)
        check(answer["ErrorCode"] == 5 and b"".join(answer["buffer"]) == bytes(b ^ 0x5A for b in range(5)),
              name + ": RpcAgentRequest transforms the buffer in place")
        dce.disconnect()

    dce = connect(path, bogus_binds=3)
    check(device_status(dce, 2)["ErrorCode"] == 1, "a bind of four contexts, three unknown, is answered context by context")
    other = dce.alter_ctx(INTERFACE)
    check(device_status(other, 1)["deviceStatus"] == 7, "alter_context adds a context served on the same connection")
    check(device_status(dce, 1)["deviceStatus"] == 7, "the first context still serves after the alter_context")
    check("nca_s_op_rng_error" in fault_name(lambda: dce.request(RpcOutOfRange(), checkError=False)),
          "an opnum out of range faults with nca_s_op_rng_error")
    check(device_status(dce, 1)["deviceStatus"] == 7, "the connection serves on after the fault")
    dce.disconnect()

    dce = DCERPC_v5(UnixTransport(path))
    dce.connect()
    try:
        dce.bind(UNKNOWN_INTERFACE)
        refused = ""
    except DCERPCException as failure:
        refused = str(failure)
    check("abstract_syntax_not_supported" in refused, "an unknown interface is refused at bind: " + refused)
    dce.disconnect()


# Raw PDUs built by impacket's own structures, for what its runtime never sends: cancels, orphans, protocol
# violations and unusual binds. Each answer is read off the socket and parsed the same way.
NDR20 = uuidtup_to_bin(("8a885d04-1ceb-11c9-9fe8-08002b104860", "2.0"))
NCA_S_PROTO_ERROR = 0x1C01000B
NCA_S_OP_RNG_ERROR = 0x1C010002
WHOLE = PFC_FIRST_FRAG | PFC_LAST_FRAG


class RawClient:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(path)

    def send(self, *pdus):
        self.sock.sendall(b"".join(pdus))

    # The next PDU as impacket parses a header, or None once the service has closed the connection.
    def read(self):
        data = b""
        try:
            while len(data) < 16 or len(data) < struct.unpack_from("<H", data, 8)[0]:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None
                data += chunk
        except (socket.timeout, ConnectionError):
            return None
        return data

    def close(self):
        self.sock.close()


def header_only(ptype, call_id):
    pdu = MSRPCHeader()
    pdu["type"] = ptype
    pdu["call_id"] = call_id
    return pdu.getData()


def bind_pdu(call_id, assoc_group=0, fragment=4280, ptype=MSRPC_BIND):
    body = MSRPCBind()
    body["max_tfrag"] = fragment
    body["max_rfrag"] = fragment
    body["assoc_group"] = assoc_group
    item = CtxItem()
    item["AbstractSyntax"] = INTERFACE
    item["TransferSyntax"] = NDR20
    item["TransItems"] = 1
    body.addCtxItem(item)
    pdu = MSRPCHeader()
    pdu["type"] = ptype
    pdu["call_id"] = call_id
    pdu["pduData"] = body.getData()
    return pdu.getData()


def request_pdu(call_id, stub, flags=WHOLE, opnum=0):
    pdu = MSRPCRequestHeader()
    pdu["flags"] = flags
    pdu["call_id"] = call_id
    pdu["op_num"] = opnum
    pdu["alloc_hint"] = len(stub)
    pdu["pduData"] = stub
    return pdu.getData()


# RpcGetNBDeviceStatus(1, -1) in NDR.
STATUS_STUB = struct.pack("<ii", 1, -1)


def described(fault):
    return "no fault" if fault is None else "call %d, status 0x%08x, %s" % (
        fault[0], fault[1], "did not execute" if fault[2] else "may have run")


def fault_of(answer):
    """(call id, NCA status, did-not-execute) of a fault PDU, or None."""
    if answer is None or answer[2] != MSRPC_FAULT:
        return None
    header = MSRPCHeader(answer)
    return header["call_id"], struct.unpack_from("<I", header["pduData"], 8)[0], bool(answer[3] & PFC_DID_NOT_EXECUTE)


def answered(answer, call_id):
    return answer is not None and answer[2] == MSRPC_RESPONSE and MSRPCHeader(answer)["call_id"] == call_id


def bound(path):
    client = RawClient(path)
    client.send(bind_pdu(1))
    answer = client.read()
    return client if answer is not None and answer[2] == MSRPC_BINDACK else None


def run_peer_checks(path):
    half = len(STATUS_STUB) // 2
    # Cancels and orphans: nothing answered for them, and the connection serves the next call.
    kept = [
        ("co_cancel with no call", [header_only(MSRPC_CO_CANCEL, 5)], []),
        ("co_cancel right after a call", [request_pdu(5, STATUS_STUB), header_only(MSRPC_CO_CANCEL, 5)], [5]),
        ("co_cancel between the fragments of a call",
         [request_pdu(5, STATUS_STUB[:half], PFC_FIRST_FRAG), header_only(MSRPC_CO_CANCEL, 5),
          request_pdu(5, STATUS_STUB[half:], PFC_LAST_FRAG)], [5]),
        ("orphaned between the fragments of a call",
         [request_pdu(5, STATUS_STUB[:half], PFC_FIRST_FRAG), header_only(MSRPC_ORPHANED, 5)], []),
        ("orphaned with no call", [header_only(MSRPC_ORPHANED, 7)], []),
    ]
    for name, pdus, calls in kept:
        client = bound(path)
        client.send(*pdus)
        ok = all(answered(client.read(), call) for call in calls)
        client.send(request_pdu(9, STATUS_STUB))
        check(ok and answered(client.read(), 9), name + ": ignored, and the connection serves the next call")
        client.close()

    # Protocol violations: a protocol-error fault for the call, saying it did not run, then the close.
    with_auth_length = bytearray(request_pdu(5, STATUS_STUB))
    with_auth_length[10] = 8
    violations = [
        ("a request before a bind", False, [request_pdu(5, STATUS_STUB)]),
        ("an alter_context before a bind", False, [bind_pdu(5, ptype=MSRPC_ALTERCTX)]),
        ("a fragment of another call between the fragments of a call", True,
         [request_pdu(5, STATUS_STUB[:half], PFC_FIRST_FRAG), request_pdu(6, STATUS_STUB[:half], 0)]),
        ("a new call before the last fragment", True,
         [request_pdu(5, STATUS_STUB[:half], PFC_FIRST_FRAG), request_pdu(6, STATUS_STUB)]),
        ("a request with auth_length and no trailer", True, [bytes(with_auth_length)]),
    ]
    for name, bind_first, pdus in violations:
        client = bound(path) if bind_first else RawClient(path)
        client.send(*pdus)
        fault = fault_of(client.read())
        check(fault == (5, NCA_S_PROTO_ERROR, True) and client.read() is None,
              name + ": nca_s_proto_error, did not execute, then the close (got %r)" % (fault,))
        client.close()

    client = bound(path)
    client.send(request_pdu(5, STATUS_STUB, opnum=9))
    fault = fault_of(client.read())
    check(fault == (5, NCA_S_OP_RNG_ERROR, True), "nca_s_op_rng_error says the call did not execute (%s)" % described(fault))
    client.send(bind_pdu(6))
    answer = client.read()
    check(answer is not None and answer[2] == MSRPC_BINDNAK and client.read() is None,
          "a second bind on the association: bind_nak, then the close")
    client.close()

    # Association groups and fragment sizes.
    client = RawClient(path)
    client.send(bind_pdu(1, assoc_group=0x4D2))
    answer = client.read()
    check(answer is not None and answer[2] == MSRPC_BINDNAK, "a bind naming a group nobody was given: bind_nak")
    client.send(bind_pdu(2, fragment=1024))
    answer = client.read()
    ack = MSRPCBindAck(answer) if answer is not None and answer[2] == MSRPC_BINDACK else None
    check(ack is not None and ack["max_tfrag"] == 1432 and ack["max_rfrag"] == 1432,
          "fragment sizes of 1024 are raised to 1432 in the bind_ack, on a second try on the same connection")
    if ack is not None:
        other = RawClient(path)
        other.send(bind_pdu(1, assoc_group=ack["assoc_group"]))
        joined = other.read()
        check(joined is not None and joined[2] == MSRPC_BINDACK and MSRPCBindAck(joined)["assoc_group"] == ack["assoc_group"],
              "a bind naming the group of a live association joins it")
        other.close()
    client.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True, help="path of agent-service")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="agent-impacket-") as directory:
        rpc_directory = os.path.join(directory, "rpc")
        os.mkdir(rpc_directory, 0o700)
        registry = os.path.join(directory, "devices")
        with open(registry, "w") as file:
            file.write(REGISTRY)
        environment = dict(os.environ, PAL_NCALRPC_DIR=rpc_directory)
        service = subprocess.Popen([options.service, "--registry", registry, "--endpoint", "current"],
                                   env=environment, stderr=subprocess.PIPE, text=True)
        try:
            for line in service.stderr:
                sys.stderr.write(line)
                if "listening on" in line:
                    break
            else:
                print("FAILED  agent-service did not start listening")
                return 1
            run_checks(os.path.join(rpc_directory, ENDPOINT))
            run_peer_checks(os.path.join(rpc_directory, ENDPOINT))
        finally:
            service.send_signal(signal.SIGTERM)
            _, rest = service.communicate(timeout=20)
            sys.stderr.write(rest)
        check(service.returncode == 0, "agent-service stops cleanly on SIGTERM")
    print("%d checks failed" % len(FAILURES) if FAILURES else "every check held")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
