// Connection-oriented RPC PDUs as either end reads them off its socket: framing, then each PDU type's decoder.
#include "fuzzer.h"
#include "rpc/wire/framing.h"
#include "socket_input.h"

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
    // A stream socket as on the wire.
    SocketInput input(data, size);
    const int fd = input.Reader();
    if (fd < 0) return 0;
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
    return 0;
}
