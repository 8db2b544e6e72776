// Connection-oriented RPC PDUs as either end reads them off its socket: framing, then each PDU type's decoder.
#include <sys/socket.h>
#include <unistd.h>

#include "fuzzer.h"
#include "rpc/wire/framing.h"

namespace {

// Reads the last byte of the stub data a decoder gave, so that a view past the PDU's end is caught.
void TouchStub(const uint8_t* stub, size_t size) {
    if (size == 0) return;
    volatile uint8_t last = stub[size - 1];
    (void)last;
}

}  // namespace

int FuzzerInitialize(int*, char***) { return 0; }

int FuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pal::rpc;
    // A stream socket as on the wire; the writer's end is shut after the input, which the reader sees as the end.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return 0;
    int sendBuffer = 1 << 20;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    for (size_t sent = 0; sent < size;) {
        ssize_t put = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (put <= 0) break;  // what does not fit in the socket's buffer is left out
        sent += static_cast<size_t>(put);
    }
    shutdown(ends[1], SHUT_WR);
    const int fd = ends[0];
    PduReader reader;
    std::vector<uint8_t> pdu;
    pdu::Header header;
    // Both ends' fragment limits: the smallest every peer must take and the largest offered.
    const size_t maxFragment = size > 0 && (data[0] & 1) ? pdu::kMinFragment : pdu::kMaxFragment;
    while (reader.Read(fd, maxFragment, &pdu, &header) == IoResult::Ok) {
        switch (header.type) {
        case pdu::kBind:
        case pdu::kAlterContext: {
            pdu::Bind bind;
            pdu::DecodeBind(pdu, &bind);
            break;
        }
        case pdu::kBindAck: {
            pdu::BindAck ack;
            pdu::DecodeBindAck(pdu, &ack);
            break;
        }
        case pdu::kBindNak: {
            uint16_t reason;
            pdu::DecodeBindNak(pdu, &reason);
            break;
        }
        case pdu::kRequest: {
            pdu::Request request;
            if (pdu::DecodeRequest(pdu, &request)) TouchStub(request.stub, request.stubSize);
            break;
        }
        case pdu::kResponse: {
            pdu::Response response;
            if (pdu::DecodeResponse(pdu, &response)) TouchStub(response.stub, response.stubSize);
            break;
        }
        case pdu::kFault: {
            pdu::Fault fault;
            pdu::DecodeFault(pdu, &fault);
            break;
        }
        default:
            break;
        }
    }
    close(ends[0]);
    close(ends[1]);
    return 0;
}
