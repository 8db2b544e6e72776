// Connection-oriented RPC PDUs (bind, bind_ack, bind_nak, request, response, fault): little-endian encoding and
// strict decoding, shared by the client channel, the listener and the tests' scripted peers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "rpc_internal.h"

namespace pal::rpc::pdu {

enum PacketType : uint8_t {
    kRequest = 0,
    kResponse = 2,
    kFault = 3,
    kBind = 11,
    kBindAck = 12,
    kBindNak = 13,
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

// bind_nak reasons.
constexpr uint16_t kNakNotSpecified = 0;
constexpr uint16_t kNakTemporaryCongestion = 1;
constexpr uint16_t kNakLocalLimitExceeded = 2;
constexpr uint16_t kNakProtocolVersionNotSupported = 4;
constexpr uint16_t kNakAuthenticationTypeNotRecognized = 8;
constexpr uint16_t kNakInvalidChecksum = 9;

struct Header {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t fragLength = 0;
    uint16_t authLength = 0;
    uint32_t callId = 0;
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

bool SameSyntax(const SyntaxId& a, const SyntaxId& b);

std::vector<uint8_t> EncodeBind(uint32_t callId, const Bind& bind);
std::vector<uint8_t> EncodeBindAck(uint32_t callId, const BindAck& ack);
std::vector<uint8_t> EncodeBindNak(uint32_t callId, uint16_t reason);
std::vector<uint8_t> EncodeRequest(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                   uint16_t opnum, const GUID* object, const uint8_t* stub, size_t stubSize);
std::vector<uint8_t> EncodeResponse(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                    const uint8_t* stub, size_t stubSize);
// The same without the stub data, which is sent after them; the fragment length counts its `stubSize` bytes.
std::vector<uint8_t> EncodeRequestHeader(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                         uint16_t opnum, const GUID* object, size_t stubSize);
std::vector<uint8_t> EncodeResponseHeader(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                          size_t stubSize);
std::vector<uint8_t> EncodeFault(uint32_t callId, uint8_t flags, uint16_t contextId, uint32_t status);

// The common header of the first kHeaderSize bytes: version 5.0 or 5.1, little-endian ASCII IEEE data
// representation, a fragment length that covers at least the header. False for anything else.
bool DecodeHeader(const uint8_t* data, size_t size, Header* header);

// Each takes one whole PDU (header included) of the matching type; false when it is malformed.
bool DecodeBind(const std::vector<uint8_t>& pdu, Bind* bind);
bool DecodeBindAck(const std::vector<uint8_t>& pdu, BindAck* ack);
bool DecodeBindNak(const std::vector<uint8_t>& pdu, uint16_t* reason);
bool DecodeRequest(const std::vector<uint8_t>& pdu, Request* request);
bool DecodeResponse(const std::vector<uint8_t>& pdu, Response* response);
bool DecodeFault(const std::vector<uint8_t>& pdu, Fault* fault);

}  // namespace pal::rpc::pdu
