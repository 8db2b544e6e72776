#!/usr/bin/python3
"""agent-service against an independent DCE/RPC client: python3-impacket's runtime and NDR, over the
service's ncalrpc socket. Starts the service on a registry of its own in a private ncalrpc directory, checks
binds (several contexts in one, alter_context, NDR64), the three procedures, and the NCA codes of faults and
refusals, then stops the service with SIGTERM. Exit status 0 when every check holds."""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile

from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.dtypes import LONG, WSTR
from impacket.dcerpc.v5.ndr import NDRCALL, NDRUniConformantArray
from impacket.dcerpc.v5.rpcrt import DCERPC_v5, DCERPCException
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
        finally:
            service.send_signal(signal.SIGTERM)
            _, rest = service.communicate(timeout=20)
            sys.stderr.write(rest)
        check(service.returncode == 0, "agent-service stops cleanly on SIGTERM")
    print("%d checks failed" % len(FAILURES) if FAILURES else "every check held")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
