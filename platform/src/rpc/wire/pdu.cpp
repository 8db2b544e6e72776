// Encoding and decoding of the connection-oriented RPC PDUs, always little-endian (data representation 0x10).
#include "rpc/wire/pdu.h"

#include <string.h>

#include "byte_reader.h"
#include "internal.h"

namespace pal::rpc {

const SyntaxId kNdr20Syntax = {{0x8a885d04, 0x1ceb, 0x11c9, {0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}}, 2, 0};
const SyntaxId kNdr64Syntax = {{0x71710533, 0xbeba, 0x4937, {0x83, 0x19, 0xb5, 0xdb, 0xef, 0x9c, 0xcc, 0x36}}, 1, 0};

}  // namespace pal::rpc

namespace pal::rpc::pdu {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kDataRepresentation = 0x10;  // little-endian integers, ASCII characters, IEEE floats
constexpr size_t kSyntaxSize = 20;

// The high nibble of the representation's first byte orders the integers: 0 big-endian, 1 little-endian.
bool IsBigEndian(uint8_t format) { return (format & 0xF0) == 0; }

// Little-endian fields and the common header, for a writer that puts bytes one at a time with Put8 and in a run
// with PutBytes.
template <typename Out>
class FieldWriter {
public:
    void Put16(uint16_t value) {
        self().Put8(static_cast<uint8_t>(value));
        self().Put8(static_cast<uint8_t>(value >> 8));
    }
    void Put32(uint32_t value) {
        Put16(static_cast<uint16_t>(value));
        Put16(static_cast<uint16_t>(value >> 16));
    }
    void PutGuid(const GUID& guid) {
        Put32(guid.Data1);
        Put16(guid.Data2);
        Put16(guid.Data3);
        self().PutBytes(guid.Data4, 8);
    }

protected:
    void PutCommonHeader(uint8_t type, uint8_t flags, uint32_t callId) {
        const uint8_t common[8] = {kVersion, 0, type, flags, kDataRepresentation, 0, 0, 0};
        self().PutBytes(common, sizeof common);
        Put16(0);  // fragment length, set once the PDU's size is known
        Put16(0);  // no authentication trailer
        Put32(callId);
    }
    static void SetFragmentLength(uint8_t* pdu, size_t length) {
        pdu[8] = static_cast<uint8_t>(length);
        pdu[9] = static_cast<uint8_t>(length >> 8);
    }

private:
    Out& self() { return static_cast<Out&>(*this); }
};

class Writer : public FieldWriter<Writer> {
public:
    // `bodySize`: what follows the common header, when known, so the PDU is allocated once.
    Writer(uint8_t type, uint8_t flags, uint32_t callId, size_t bodySize = 0) {
        bytes_.reserve(kHeaderSize + bodySize);
        PutCommonHeader(type, flags, callId);
    }
    void Put8(uint8_t value) { bytes_.push_back(value); }
    void PutSyntax(const SyntaxId& syntax) {
        PutGuid(syntax.uuid);
        Put16(syntax.major);
        Put16(syntax.minor);
    }
    void PutBytes(const uint8_t* data, size_t size) {
        if (size != 0) bytes_.insert(bytes_.end(), data, data + size);
    }
    void Align(size_t alignment) {
        while (bytes_.size() % alignment != 0) Put8(0);
    }
    std::vector<uint8_t> Finish() {
        SetFragmentLength(bytes_.data(), bytes_.size());
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
};

// A PDU's body, after its common header, read in the integer order that header gives.
ByteReader BodyReader(PduView pdu) {
    ByteReader reader(pdu.data, pdu.size,
                      pdu.size > 4 && IsBigEndian(pdu.data[4]) ? ByteReader::Order::BigEndian
                                                                : ByteReader::Order::LittleEndian);
    reader.Skip(kHeaderSize);
    return reader;
}

bool ReadGuid(ByteReader& reader, GUID* guid) {
    return reader.U32(&guid->Data1) && reader.U16(&guid->Data2) && reader.U16(&guid->Data3) &&
           reader.Copy(guid->Data4, sizeof guid->Data4);
}

bool ReadSyntax(ByteReader& reader, SyntaxId* syntax) {
    return ReadGuid(reader, &syntax->uuid) && reader.U16(&syntax->major) && reader.U16(&syntax->minor);
}

bool HeaderOfType(PduView pdu, uint8_t type, Header* header) {
    return DecodeHeader(pdu.data, pdu.size, header) && header->type == type && header->fragLength == pdu.size &&
           header->authLength == 0;
}

std::vector<uint8_t> EncodeAcknowledgement(uint8_t type, uint32_t callId, const BindAck& ack) {
    Writer writer(type, kFirstFrag | kLastFrag, callId);
    writer.Put16(ack.maxXmitFrag);
    writer.Put16(ack.maxRecvFrag);
    writer.Put32(ack.assocGroup);
    writer.Put16(static_cast<uint16_t>(ack.secondaryAddress.size() + 1));
    writer.PutBytes(reinterpret_cast<const uint8_t*>(ack.secondaryAddress.c_str()), ack.secondaryAddress.size() + 1);
    writer.Align(4);
    writer.Put8(static_cast<uint8_t>(ack.results.size()));
    writer.Put8(0);
    writer.Put16(0);
    for (const ContextResult& result : ack.results) {
        writer.Put16(result.result);
        writer.Put16(result.reason);
        writer.PutSyntax(result.transferSyntax);
    }
    return writer.Finish();
}

}  // namespace

bool SameSyntax(const SyntaxId& a, const SyntaxId& b) {
    return SameGuid(a.uuid, b.uuid) && a.major == b.major && a.minor == b.minor;
}

std::vector<uint8_t> EncodeBind(uint32_t callId, const Bind& bind) {
    Writer writer(kBind, kFirstFrag | kLastFrag, callId);
    writer.Put16(bind.maxXmitFrag);
    writer.Put16(bind.maxRecvFrag);
    writer.Put32(bind.assocGroup);
    writer.Put8(static_cast<uint8_t>(bind.contexts.size()));
    writer.Put8(0);
    writer.Put16(0);
    for (const ContextElement& context : bind.contexts) {
        writer.Put16(context.id);
        writer.Put8(static_cast<uint8_t>(context.transferSyntaxes.size()));
        writer.Put8(0);
        writer.PutSyntax(context.abstractSyntax);
        for (const SyntaxId& transfer : context.transferSyntaxes) writer.PutSyntax(transfer);
    }
    return writer.Finish();
}

std::vector<uint8_t> EncodeBindAck(uint32_t callId, const BindAck& ack) {
    return EncodeAcknowledgement(kBindAck, callId, ack);
}

std::vector<uint8_t> EncodeAlterContextResponse(uint32_t callId, const BindAck& ack) {
    return EncodeAcknowledgement(kAlterContextResponse, callId, ack);
}

std::vector<uint8_t> EncodeBindNak(uint32_t callId, uint16_t reason) {
    Writer writer(kBindNak, kFirstFrag | kLastFrag, callId);
    writer.Put16(reason);
    writer.Put8(1);  // the one protocol version spoken: 5.0
    writer.Put8(kVersion);
    writer.Put8(0);
    return writer.Finish();
}

namespace {

// A fragment header, written where it is sent from.
class HeaderWriter : public FieldWriter<HeaderWriter> {
public:
    HeaderWriter(uint8_t* out, uint8_t type, uint8_t flags, uint32_t callId) : out_(out) {
        PutCommonHeader(type, flags, callId);
    }
    void Put8(uint8_t value) { out_[at_++] = value; }
    void PutBytes(const uint8_t* data, size_t size) {
        memcpy(out_ + at_, data, size);
        at_ += size;
    }
    // `following`: the stub data sent after the header, which the fragment length counts.
    size_t Finish(size_t following) {
        SetFragmentLength(out_, at_ + following);
        return at_;
    }

private:
    uint8_t* out_;
    size_t at_ = 0;
};

}  // namespace

size_t WriteRequestHeader(uint8_t* out, uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                          uint16_t opnum, const GUID* object, size_t stubSize) {
    HeaderWriter writer(out, kRequest, static_cast<uint8_t>(object != nullptr ? flags | kObjectUuid : flags), callId);
    writer.Put32(allocHint);
    writer.Put16(contextId);
    writer.Put16(opnum);
    if (object != nullptr) writer.PutGuid(*object);
    return writer.Finish(stubSize);
}

size_t WriteResponseHeader(uint8_t* out, uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                           size_t stubSize) {
    HeaderWriter writer(out, kResponse, flags, callId);
    writer.Put32(allocHint);
    writer.Put16(contextId);
    writer.Put16(0);  // cancel count, reserved
    return writer.Finish(stubSize);
}

std::vector<uint8_t> EncodeRequest(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                   uint16_t opnum, const GUID* object, const uint8_t* stub, size_t stubSize) {
    std::vector<uint8_t> bytes(kMaxRequestHeaderSize + stubSize);
    const size_t header = WriteRequestHeader(bytes.data(), callId, flags, allocHint, contextId, opnum, object, stubSize);
    if (stubSize != 0) memcpy(bytes.data() + header, stub, stubSize);
    bytes.resize(header + stubSize);
    return bytes;
}

std::vector<uint8_t> EncodeResponse(uint32_t callId, uint8_t flags, uint32_t allocHint, uint16_t contextId,
                                    const uint8_t* stub, size_t stubSize) {
    std::vector<uint8_t> bytes(kResponseHeaderSize + stubSize);
    WriteResponseHeader(bytes.data(), callId, flags, allocHint, contextId, stubSize);
    if (stubSize != 0) memcpy(bytes.data() + kResponseHeaderSize, stub, stubSize);
    return bytes;
}

std::vector<uint8_t> EncodeFault(uint32_t callId, uint8_t flags, uint16_t contextId, uint32_t status) {
    Writer writer(kFault, flags, callId);
    writer.Put32(0);  // no stub data follows
    writer.Put16(contextId);
    writer.Put8(0);  // cancel count
    writer.Put8(0);
    writer.Put32(NcaFromRpcStatus(status));
    writer.Put32(0);
    return writer.Finish();
}

bool DecodeHeader(const uint8_t* data, size_t size, Header* header) {
    if (size < kHeaderSize) return false;
    const bool bigEndian = IsBigEndian(data[4]);
    auto get16 = [&](size_t at) {
        return bigEndian ? static_cast<uint16_t>((data[at] << 8) | data[at + 1])
                         : static_cast<uint16_t>(data[at] | (data[at + 1] << 8));
    };
    header->type = data[2];
    header->flags = data[3];
    header->fragLength = get16(8);
    header->authLength = get16(10);
    header->callId = bigEndian ? (static_cast<uint32_t>(get16(12)) << 16) | get16(14)
                               : get16(12) | (static_cast<uint32_t>(get16(14)) << 16);
    header->supportedVersion = data[0] == kVersion && data[1] <= 1;
    header->nativeData = data[4] == kDataRepresentation && data[5] == 0;
    return header->supportedVersion && (data[4] & 0xE0) == 0 && header->fragLength >= kHeaderSize;
}

bool DecodeBind(PduView pdu, Bind* bind) {
    Header header;
    if (!HeaderOfType(pdu, kBind, &header) && !HeaderOfType(pdu, kAlterContext, &header)) return false;
    ByteReader reader = BodyReader(pdu);
    uint8_t count;
    if (!reader.U16(&bind->maxXmitFrag) || !reader.U16(&bind->maxRecvFrag) || !reader.U32(&bind->assocGroup) ||
        !reader.U8(&count) || !reader.Skip(3)) {
        return false;
    }
    bind->contexts.clear();
    for (uint8_t i = 0; i < count; ++i) {
        ContextElement context;
        uint8_t transfers;
        if (!reader.U16(&context.id) || !reader.U8(&transfers) || !reader.Skip(1) ||
            !ReadSyntax(reader, &context.abstractSyntax)) {
            return false;
        }
        if (transfers == 0 || reader.Left() < transfers * kSyntaxSize) return false;
        context.transferSyntaxes.resize(transfers);
        for (SyntaxId& transfer : context.transferSyntaxes) {
            if (!ReadSyntax(reader, &transfer)) return false;
        }
        bind->contexts.push_back(std::move(context));
    }
    return true;
}

bool DecodeBindAck(PduView pdu, BindAck* ack) {
    Header header;
    if (!HeaderOfType(pdu, kBindAck, &header)) return false;
    ByteReader reader = BodyReader(pdu);
    uint16_t addressLength;
    const uint8_t* address;
    if (!reader.U16(&ack->maxXmitFrag) || !reader.U16(&ack->maxRecvFrag) || !reader.U32(&ack->assocGroup) ||
        !reader.U16(&addressLength) || !reader.View(addressLength, &address)) {
        return false;
    }
    const char* text = reinterpret_cast<const char*>(address);
    ack->secondaryAddress.assign(text, strnlen(text, addressLength));
    uint8_t count;
    if (!reader.Align(4) || !reader.U8(&count) || !reader.Skip(3)) return false;
    ack->results.clear();
    for (uint8_t i = 0; i < count; ++i) {
        ContextResult result;
        if (!reader.U16(&result.result) || !reader.U16(&result.reason) ||
            !ReadSyntax(reader, &result.transferSyntax)) {
            return false;
        }
        ack->results.push_back(result);
    }
    return true;
}

bool DecodeBindNak(PduView pdu, uint16_t* reason) {
    Header header;
    if (!HeaderOfType(pdu, kBindNak, &header)) return false;
    ByteReader reader = BodyReader(pdu);
    return reader.U16(reason);
}

bool DecodeRequest(PduView pdu, Request* request) {
    Header header;
    if (!HeaderOfType(pdu, kRequest, &header)) return false;
    ByteReader reader = BodyReader(pdu);
    if (!reader.U32(&request->allocHint) || !reader.U16(&request->contextId) || !reader.U16(&request->opnum)) {
        return false;
    }
    request->hasObject = (header.flags & kObjectUuid) != 0;
    if (request->hasObject && !ReadGuid(reader, &request->object)) return false;
    request->stubSize = reader.Left();
    return reader.View(request->stubSize, &request->stub);
}

bool DecodeResponse(PduView pdu, Response* response) {
    Header header;
    if (!HeaderOfType(pdu, kResponse, &header) || !header.nativeData) return false;
    ByteReader reader = BodyReader(pdu);
    if (!reader.U32(&response->allocHint) || !reader.U16(&response->contextId) || !reader.Skip(2)) return false;
    response->stubSize = reader.Left();
    return reader.View(response->stubSize, &response->stub);
}

bool DecodeFault(PduView pdu, Fault* fault) {
    Header header;
    if (!HeaderOfType(pdu, kFault, &header)) return false;
    ByteReader reader = BodyReader(pdu);
    if (!reader.Skip(4) || !reader.U16(&fault->contextId) || !reader.Skip(2) || !reader.U32(&fault->wireStatus) ||
        !reader.Skip(4)) {
        return false;
    }
    fault->status = RpcStatusFromNca(fault->wireStatus);
    return true;
}

}  // namespace pal::rpc::pdu
