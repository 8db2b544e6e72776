// The connection-oriented PDUs (bind, bind_ack, bind_nak, alter_context and its response, request, response,
// fault): little-endian encoding, strict decoding, and the status codes they carry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "rpc/wire/syntax.h"

namespace pal::rpc::pdu {

enum PacketType : uint8_t {
    kRequest = 0,
    kResponse = 2,
    kFault = 3,
    kBind = 11,
    kBindAck = 12,
    kBindNak = 13,
    kAlterContext = 14,
    kAlterContextResponse = 15,
    kShutdown = 17,
    kCoCancel = 18,
    kOrphaned = 19,
};

constexpr uint8_t kFirstFrag = 0x01;
constexpr uint8_t kLastFrag = 0x02;
constexpr uint8_t kDidNotExecute = 0x20;
constexpr uint8_t kObjectUuid = 0x80;

constexpr size_t kHeaderSize = 16;
constexpr size_t kRequestHeaderSize = 24;  // plus 16 with an object UUID
constexpr size_t kResponseHeaderSize = 24;
constexpr size_t kFaultHeaderSize = 32;

// What each side offers to send and receive; every peer must take fragments of kMinFragment bytes.
constexpr uint16_t kMaxFragment = 65528;
constexpr uint16_t kMinFragment = 1432;

// Presentation context results and provider reasons of a bind_ack.
constexpr uint16_t kAcceptance = 0;
constexpr uint16_t kProviderRejection = 2;
constexpr uint16_t kReasonNotSpecified = 0;
constexpr uint16_t kAbstractSyntaxNotSupported = 1;
constexpr uint16_t kTransferSyntaxesNotSupported = 2;
constexpr uint16_t kContextLimitExceeded = 3;

// bind_nak reasons.
constexpr uint16_t kNakNotSpecified = 0;
constexpr uint16_t kNakTemporaryCongestion = 1;
constexpr uint16_t kNakLocalLimitExceeded = 2;
constexpr uint16_t kNakProtocolVersionNotSupported = 4;
constexpr uint16_t kNakAuthenticationTypeNotRecognized = 8;
constexpr uint16_t kNakInvalidChecksum = 9;

bool SameSyntax(const SyntaxId& a, const SyntaxId& b);

struct Header {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t fragLength = 0;
    uint16_t authLength = 0;
    uint32_t callId = 0;
    bool supportedVersion = false;  // 5.0 or 5.1
    // Little-endian integers, ASCII characters and IEEE floats: the only representation the NDR engine reads.
    // Header fields are read in either integer order.
    bool nativeData = false;
};

struct ContextElement {
    uint16_t id = 0;
    SyntaxId abstractSyntax{};
    std::vector<SyntaxId> transferSyntaxes;
};

struct Bind {
    uint16_t maxXmitFrag = kMaxFragment;
    uint16_t maxRecvFrag = kMaxFragment;
    uint32_t assocGroup = 0;
    std::vector<ContextElement> contexts;
};

struct ContextResult {
    uint16_t result = 0;
    uint16_t reason = 0;
    SyntaxId transferSyntax{};
};

struct BindAck {
    uint16_t maxXmitFrag = kMaxFragment;
    uint16_t maxRecvFrag = kMaxFragment;
    uint32_t assocGroup = 0;
    std::string secondaryAddress;  // without its NUL
    std::vector<ContextResult> results;
};

// Views into the PDU they were decoded from.
struct Request {
    uint32_t allocHint = 0;
    uint16_t contextId = 0;
    uint16_t opnum = 0;
    bool hasObject = false;
    GUID object{};
    const uint8_t* stub = nullptr;
    size_t stubSize = 0;
};

struct Response {
    uint32_t allocHint = 0;
    uint16_t contextId = 0;
    const uint8_t* stub = nullptr;
    size_t stubSize = 0;
};

struct Fault {
    uint16_t contextId = 0;
    uint32_t status = 0;
};

// The translation between RPC statuses and the NCA status codes that DCE peers put in fault PDUs; a code
// without a counterpart is returned as it is.
uint32_t NcaFromRpcStatus(uint32_t status);
uint32_t RpcStatusFromNca(uint32_t status);
// The status a client reports when the server rejects its bind with `reason`.
RPC_STATUS RpcStatusFromBindNak(uint16_t reason);

// One whole PDU where it lies: in a vector of its own, or in the buffer of the reader that read it.
struct PduView {
    PduView(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}
    PduView(const std::vector<uint8_t>& pdu) : data(pdu.data()), size(pdu.size()) {}  // implicit: a vector is a PDU
    const uint8_t* data;
    size_t size;
};

std::vector<uint8_t> EncodeBind(uint32_t callId, const Bind& bind);
std::vector<uint8_t> EncodeBindAck(uint32_t callId, const BindAck& ack);
// The answer to an alter_context: a bind_ack's body under its own type.
std::vector<uint8_t> EncodeAlterContextResponse(uint32_t callId, const BindAck& ack);
std::vector<uint8_t> EncodeBindNak(uint32_t callId, uint16_t reason);
std::vector<uint8_t> EncodeRequest(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                   uint16_t opnum, const GUID* object, const uint8_t* stub, size_t stubSize);
std::vector<uint8_t> EncodeResponse(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                    const uint8_t* stub, size_t stubSize);
// Their headers alone, for stub data sent after them; the fragment length counts its `stubSize` bytes. Each
// puts the header at `out`, which has room for kMaxRequestHeaderSize bytes, and gives its size.
constexpr size_t kMaxRequestHeaderSize = kRequestHeaderSize + sizeof(GUID);
size_t WriteRequestHeader(uint8_t* out, uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                          uint16_t opnum, const GUID* object, size_t stubSize);
size_t WriteResponseHeader(uint8_t* out, uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                           size_t stubSize);
// `status` is the RPC status; the PDU carries its NCA code, and DecodeFault gives the RPC status back.
std::vector<uint8_t> EncodeFault(uint32_t callId, uint8_t flags, uint16_t contextId, uint32_t status);

// The common header of the first kHeaderSize bytes, its integers in the order its data representation gives:
// true for version 5.0 or 5.1 and a fragment length that covers at least the header. For another version the
// fields are still filled from the 5.x layout, so that a bind can be refused by its call id.
bool DecodeHeader(const uint8_t* data, size_t size, Header* header);

// Each takes one whole PDU (header included) of the matching type, in either integer order, without an
// authentication trailer; false when it is malformed. A response must also carry native data; of a request
// only the header fields are read, and the server checks the stub data's representation itself.
// DecodeBind reads alter_context PDUs too: their body is a bind's.
bool DecodeBind(PduView pdu, Bind* bind);
bool DecodeBindAck(PduView pdu, BindAck* ack);
bool DecodeBindNak(PduView pdu, uint16_t* reason);
bool DecodeRequest(PduView pdu, Request* request);
bool DecodeResponse(PduView pdu, Response* response);
bool DecodeFault(PduView pdu, Fault* fault);

}  // namespace pal::rpc::pdu
