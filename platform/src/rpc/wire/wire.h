// What the RPC runtime's client and server share on the wire: transfer syntaxes, the connection-oriented PDUs
// (bind, bind_ack, bind_nak, request, response, fault) with little-endian encoding and strict decoding, PDU
// framing over stream sockets in the ncalrpc directory, and the NDR engine that marshals requests and responses
// by the NDR 2.0 and NDR64 rules.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pal/host/rpcvalues.h"
#include "pal/rpc.h"
#include "pal/rpcndr.h"

namespace pal::rpc {

enum class TransferSyntax { Ndr20, Ndr64 };

// A presentation syntax on the wire: UUID and version.
struct SyntaxId {
    GUID uuid;
    uint16_t major;
    uint16_t minor;
};

// The layer builds with hidden visibility; the transport's entry points are exported for its tests.
#define PAL_RPC_INTERNAL __attribute__((visibility("default")))

extern const SyntaxId kNdr20Syntax;  // 8a885d04-1ceb-11c9-9fe8-08002b104860 v2.0
extern const SyntaxId kNdr64Syntax;  // 71710533-beba-4937-8319-b5dbef9ccc36 v1.0

// The identifier a transfer syntax goes by in binds and their answers.
inline const SyntaxId& WireSyntax(TransferSyntax syntax) {
    return syntax == TransferSyntax::Ndr64 ? kNdr64Syntax : kNdr20Syntax;
}

}  // namespace pal::rpc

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

bool SameSyntax(const SyntaxId& a, const SyntaxId& b);

// The translation between RPC statuses and the NCA status codes that DCE peers put in fault PDUs; a code
// without a counterpart is returned as it is.
uint32_t NcaFromRpcStatus(uint32_t status);
uint32_t RpcStatusFromNca(uint32_t status);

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

namespace pal::rpc {

// The ncalrpc directory: setting PAL_NCALRPC_DIR, read at each call; else /run/agent-rpc where usable (a
// listener running as root creates it, mode 0755); else a per-user directory of mode 0700 under
// XDG_RUNTIME_DIR or /tmp. A listener creates a missing directory (mode 0700); a client creates nothing and
// refuses a per-user directory that is not private to it, since whoever owns it could stand in for the service.
// Empty, with a message in `error`, when no usable directory exists.
std::string NcalrpcDirectory(bool forListening, std::string* error);

// Refuses, with RPC_S_INVALID_ENDPOINT_FORMAT, an endpoint name that is empty, ".", "..", holds '/' or NUL, is
// not UTF-8 from valid UTF-16, or would not fit a socket address inside `directory`.
RPC_STATUS EndpointSocketPath(const std::string& directory, const std::string& endpoint, std::string* path);

enum class IoResult { Ok, Closed, Failed, Malformed, TimedOut };

using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

// Reads the PDUs of one connection through a buffer, so that a header and its body usually arrive in one recv,
// and joins the stub data of a message of several fragments in that buffer.
class PduReader {
public:
    // One PDU of at most `maxFragment` bytes. Closed: end of stream before its first byte. TimedOut: a receive
    // timeout of the socket (SO_RCVTIMEO) ran out, or `deadline` passed while the PDU arrived in pieces.
    IoResult Read(int fd, size_t maxFragment, std::vector<uint8_t>* pdu, pdu::Header* header,
                  Deadline deadline = kNoDeadline);
    // The same, left where it was read: `*pdu` stays valid until the next read.
    IoResult Next(int fd, size_t maxFragment, pdu::PduView* pdu, pdu::Header* header,
                  Deadline deadline = kNoDeadline);
    // Waits until input arrives or the connection ends, without reading; Ok at once when bytes read ahead are
    // waiting. A wait in poll is woken only by input, where one in recv is also woken each time the peer takes
    // in what this end sent, the socket's one wait queue serving both.
    IoResult Await(int fd) const;
    // Nothing read ahead is waiting.
    bool Empty() const { return begin_ == end_; }

    // A message's stub data joined where it is read, so that a large request or response is not copied once
    // more to be whole. After Next gave its first fragment, StartJoin takes that fragment's stub data (which ends
    // the PDU). NextFragment reads each further PDU like Next, keeping what was joined; Join, given the stub data
    // of the fragment it read, moves that data to follow what was joined so far.
    void StartJoin(const uint8_t* stub);
    IoResult NextFragment(int fd, size_t maxFragment, pdu::PduView* pdu, pdu::Header* header,
                          Deadline deadline = kNoDeadline);
    void Join(const uint8_t* stub, size_t size);
    // The stub data joined: valid, and the reader's own to change, until the next read.
    uint8_t* Joined(size_t* size);

    // Gives back a buffer that a large message made grow past `keep` bytes; what was read ahead stays.
    void Trim(size_t keep);

private:
    // Buffers at least `needed` bytes; the count buffered when the stream ends, fails or times out first.
    size_t Fill(int fd, size_t needed, Deadline deadline, bool* timedOut);
    // Moves what is kept (the stub data being joined, then the unread bytes) to the front, into a larger buffer
    // when that leaves less than `room` bytes after it.
    void Arrange(size_t room);

    std::unique_ptr<uint8_t[]> buffer_;  // not zeroed: only what was received is read
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t lastPdu_ = 0;  // where the PDU last read begins
    bool joining_ = false;
    size_t joinStart_ = 0;  // the joined stub data
    size_t joinEnd_ = 0;
};
// Writes all of `head`, then all of `body`, without SIGPIPE for a peer that went away.
bool WriteAll(int fd, const std::vector<uint8_t>& head, const uint8_t* body = nullptr, size_t bodySize = 0);
// The same for `count` pieces in order; the pieces are used up as they are sent.
bool WriteAll(int fd, struct iovec* pieces, size_t count);

// Stub data as it is sent: the bytes marshalled, and between them byte arrays large enough to be sent from where
// the caller's arguments or the server's values hold them rather than copied first.
struct OutgoingStub {
    struct Borrowed {
        size_t at;  // follows bytes[0, at)
        const uint8_t* data;
        size_t size;
    };
    std::vector<uint8_t> bytes;
    std::vector<Borrowed> borrowed;  // in order

    size_t Size() const;
    // Appends the pieces that hold the stub data's bytes [offset, offset + length), in order.
    void Pieces(size_t offset, size_t length, std::vector<struct iovec>* pieces) const;
};

// What heads each fragment of a request or a response.
struct FragmentHeading {
    uint8_t type;    // pdu::kRequest or pdu::kResponse
    uint32_t callId;
    uint16_t contextId;
    uint16_t opnum = 0;            // of a request
    const GUID* object = nullptr;  // of a request: its object UUID, if it has one
};

// Kept with a connection from call to call, so that sending allocates nothing.
struct FragmentBuffers {
    std::vector<uint8_t> headers;
    std::vector<struct iovec> pieces;
};

// Sends stub data in fragments of at most `maxFragment` bytes, several fragments to a system call, the stub data
// of each but the last a multiple of 8 bytes so that alignment survives reassembly.
bool SendFragments(int fd, const FragmentHeading& heading, const OutgoingStub& stub, size_t maxFragment,
                   FragmentBuffers* buffers);

}  // namespace pal::rpc

namespace pal::ndr {

enum class ParamType { Long, WideString, ByteArray };

struct Param {
    ParamType type = ParamType::Long;
    bool in = false;
    bool out = false;
    bool isReturn = false;
    bool byValue = false;        // otherwise a reference pointer, never null
    uint32_t stackOffset = 0;    // the argument's slot
    uint32_t countOffset = 0;    // ByteArray: the slot of the long argument that gives its element count
};

struct Procedure {
    uint32_t stackSize = 0;
    uint32_t handleOffset = 0;  // the explicit primitive binding handle
    std::vector<Param> params;  // in the order of the format data, the return value last
};

// The per-syntax format data of the proxy information, or null when it has none for `syntax`.
const MIDL_SYNTAX_INFO* FindSyntaxInfo(const MIDL_STUBLESS_PROXY_INFO* info, rpc::TransferSyntax syntax);

// Reads procedure `opnum` from the format data of `syntax`. RPC_S_INTERNAL_ERROR for format data outside the
// constructs this engine interprets.
DWORD DescribeProcedure(const MIDL_STUBLESS_PROXY_INFO* info, rpc::TransferSyntax syntax, unsigned opnum,
                        Procedure* procedure);

// Client side. `frame` is the argument stack: 8-byte slots at the procedures' stack offsets, pointers and
// by-value longs as the caller passed them.
// The arguments a request cannot carry, in parameter order: RPC_X_NULL_REF_POINTER for a null reference,
// RPC_X_INVALID_BOUND for a negative element count. Lets a call refuse them before it opens a connection.
DWORD CheckRequest(const Procedure& procedure, const uint64_t* frame);
// Refuses what CheckRequest refuses, else writes the request's stub data; byte arrays of kBorrowedArraySize
// bytes or more stay where the caller holds them, so they must not change until the request is sent.
constexpr size_t kBorrowedArraySize = 4096;
DWORD MarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                     rpc::OutgoingStub* request);
// Checks the whole response first, and writes the out values back only when it is sound: RPC_X_BAD_STUB_DATA
// for a short or overlong response or an array count other than the one sent.
DWORD UnmarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const uint64_t* frame,
                        const uint8_t* response, size_t size, int32_t* result);

// Server side. The in values in parameter order; RPC_X_BAD_STUB_DATA for a malformed request. Byte arrays are
// left in `request`, their values viewing them there.
DWORD UnmarshalRequest(const Procedure& procedure, rpc::TransferSyntax syntax, uint8_t* request, size_t size,
                       std::vector<RpcValue>* inValues);
// The out values (the reply's, or the in values when it gives none) and the result. RPC_S_CALL_FAILED when the
// reply's out values do not fit the out parameters.
DWORD MarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                      const RpcProcedureReply& reply, std::vector<uint8_t>* response);
// The same with byte arrays of kBorrowedArraySize bytes or more left where the values hold them, so the values
// must outlive the response's sending.
DWORD MarshalResponse(const Procedure& procedure, rpc::TransferSyntax syntax, const std::vector<RpcValue>& inValues,
                      const RpcProcedureReply& reply, rpc::OutgoingStub* response);

}  // namespace pal::ndr
