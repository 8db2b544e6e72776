// Helpers of the transport tests: private ncalrpc directory, guarded calls, echo listener, raw socket peers.
#include "RpcTestSupport.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "rpc/wire/framing.h"

const pal::rpc::SyntaxId kTestInterface = {
    {0xecb990b6, 0x9e54, 0x4345, {0x92, 0xd2, 0x2d, 0x02, 0x4d, 0xda, 0x66, 0x6c}}, 1, 0};
const pal::rpc::SyntaxId kOtherInterface = {
    {0x12345678, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}}, 1, 0};

namespace {

std::unique_ptr<ScratchDirectory>& Directory() {
    static std::unique_ptr<ScratchDirectory> directory;
    return directory;
}

// Every test process gets its own ncalrpc directory, set before any test runs and any thread starts.
class NcalrpcDirectoryEnvironment : public testing::Environment {
public:
    void SetUp() override {
        Directory() = std::make_unique<ScratchDirectory>("agent-rpc-test");
        ASSERT_FALSE(Directory()->Path().empty());
        setenv("PAL_NCALRPC_DIR", Directory()->Path().c_str(), 1);
    }
    void TearDown() override { Directory().reset(); }
};

testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new NcalrpcDirectoryEnvironment);

std::string SocketPath(const std::string& endpoint) { return TestDirectory() + "/" + endpoint; }

}  // namespace

std::string TestDirectory() { return Directory()->Path(); }

std::string UniqueEndpoint(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(counter.fetch_add(1));
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

CallResult Exchange(RPC_BINDING_HANDLE binding, uint16_t opnum, const std::vector<uint8_t>& request,
                    const std::vector<TransferSyntax>& offered, const pal::rpc::SyntaxId& interfaceId,
                    size_t largestResponse) {
    CallResult result;
    RpcTryExcept {
        std::unique_ptr<pal::rpc::ClientChannel> channel =
            pal::rpc::ClientChannel::Open(binding, interfaceId, offered);
        result.syntax = channel->Syntax();
        pal::rpc::OutgoingStub stub;
        stub.bytes = request;
        const pal::rpc::ClientChannel::Stub reply = channel->Call(opnum, stub, largestResponse);
        result.reply.assign(reply.data, reply.data + reply.size);
    }
    RpcExcept(EXCEPTION_EXECUTE_HANDLER) { result.status = static_cast<RPC_STATUS>(RpcExceptionCode()); }
    RpcEndExcept
    return result;
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

pal::rpc::ListenerOptions EchoServer::Options(const std::string& endpoint) {
    pal::rpc::ListenerOptions options;
    options.endpoints = {endpoint};
    options.interfaceId = kTestInterface;
    return options;
}

EchoServer::EchoServer(const pal::rpc::ListenerOptions& options) {
    listener_ = pal::rpc::Listener::Start(
        options, [this](const pal::rpc::ServerRequest& request) { return Dispatch(request); }, &error_);
}

EchoServer::~EchoServer() {
    Release();
    Stop();
}

void EchoServer::Stop() {
    if (listener_ != nullptr) listener_->Stop();
}

bool EchoServer::WaitForHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
}

void EchoServer::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

pal::rpc::ServerReply EchoServer::Dispatch(const pal::rpc::ServerRequest& request) {
    calls_.fetch_add(1);
    lastUid_.store(request.caller.uid);
    lastSyntax_.store(request.syntax);
    int now = inFlight_.fetch_add(1) + 1;
    for (int seen = maxInFlight_.load(); now > seen && !maxInFlight_.compare_exchange_weak(seen, now);) {
    }
    pal::rpc::ServerReply reply;
    switch (request.opnum) {
        case kFaultWithStatus: {
            uint32_t status = 0;
            if (request.size >= 4) memcpy(&status, request.stub, 4);
            reply.faultStatus = status;
            break;
        }
        case kDrop:
            reply.dropConnection = true;
            break;
        case kGather: {
            // Once enough calls have met, the gate stays open for the stragglers.
            std::unique_lock<std::mutex> lock(mutex_);
            if (inFlight_.load() >= gatherTarget_) gathered_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(20), [this] { return gathered_; });
            break;
        }
        case kHold: {
            std::unique_lock<std::mutex> lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            break;
        }
        default:
            break;
    }
    if (reply.faultStatus == 0 && !reply.dropConnection) reply.stub.bytes.assign(request.stub, request.stub + request.size);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight_.fetch_sub(1);
    }
    return reply;
}

RawPeer::RawPeer(const std::string& endpoint, Script script, int connections) : path_(SocketPath(endpoint)) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    fd_ = fd;
    thread_ = std::thread([this, script, connections] {
        for (int served = 0; served < connections; ++served) {
            struct pollfd entry = {fd_, POLLIN, 0};
            if (poll(&entry, 1, 20000) != 1) return;
            int connection = accept(fd_, nullptr, nullptr);
            if (connection < 0) return;
            script(connection);
            close(connection);
        }
    });
}

RawPeer::~RawPeer() {
    Join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
}

void RawPeer::Join() {
    if (thread_.joinable()) thread_.join();
}

int ConnectRaw(const std::string& endpoint) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", SocketPath(endpoint).c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendBytes(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool SendInPieces(int fd, const std::vector<uint8_t>& bytes, size_t piece) {
    for (size_t done = 0; done < bytes.size(); done += piece) {
        const size_t size = std::min(piece, bytes.size() - done);
        if (!SendBytes(fd, std::vector<uint8_t>(bytes.begin() + done, bytes.begin() + done + size))) return false;
        usleep(200);
    }
    return true;
}

std::vector<uint8_t> Fragmented(uint8_t type, uint32_t callId, uint16_t opnum, const GUID* object,
                                const std::vector<uint8_t>& stub, const std::vector<size_t>& sizes) {
    namespace pdu = pal::rpc::pdu;
    std::vector<uint8_t> message;
    size_t offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const bool last = i + 1 == sizes.size();
        const size_t size = last ? stub.size() - offset : sizes[i];
        const uint8_t flags = static_cast<uint8_t>((i == 0 ? pdu::kFirstFrag : 0) | (last ? pdu::kLastFrag : 0));
        const uint32_t hint = static_cast<uint32_t>(stub.size() - offset);
        std::vector<uint8_t> fragment =
            type == pdu::kRequest ? pdu::EncodeRequest(callId, flags, hint, 0, opnum, object, stub.data() + offset, size)
                                  : pdu::EncodeResponse(callId, flags, hint, 0, stub.data() + offset, size);
        message.insert(message.end(), fragment.begin(), fragment.end());
        offset += size;
    }
    return message;
}

bool ReadPduRaw(int fd, std::vector<uint8_t>* pdu, int timeoutMs) {
    auto readExactly = [&](uint8_t* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            struct pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, timeoutMs) != 1) return false;
            ssize_t got = recv(fd, data + done, size - done, 0);
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    };
    uint8_t head[pal::rpc::pdu::kHeaderSize];
    pal::rpc::pdu::Header header;
    if (!readExactly(head, sizeof head) || !pal::rpc::pdu::DecodeHeader(head, sizeof head, &header)) return false;
    pdu->assign(head, head + sizeof head);
    pdu->resize(header.fragLength);
    return readExactly(pdu->data() + sizeof head, header.fragLength - sizeof head);
}

std::vector<uint8_t> TestBind(uint32_t callId) {
    pal::rpc::pdu::Bind bind;
    bind.contexts.push_back({0, kTestInterface, {pal::rpc::kNdr20Syntax}});
    return pal::rpc::pdu::EncodeBind(callId, bind);
}

bool BindRaw(int fd) {
    std::vector<uint8_t> reply;
    pal::rpc::pdu::BindAck ack;
    return SendBytes(fd, TestBind(1)) && ReadPduRaw(fd, &reply) && pal::rpc::pdu::DecodeBindAck(reply, &ack) &&
           ack.results.size() == 1 && ack.results[0].result == pal::rpc::pdu::kAcceptance;
}

int BindAnswer(int fd, const std::vector<uint8_t>& bind) {
    std::vector<uint8_t> reply;
    if (!SendBytes(fd, bind) || !ReadPduRaw(fd, &reply)) return -2;
    uint16_t reason = 0;
    if (pal::rpc::pdu::DecodeBindNak(reply, &reason)) return reason;
    pal::rpc::pdu::BindAck ack;
    return pal::rpc::pdu::DecodeBindAck(reply, &ack) ? -1 : -2;
}

bool StillOpen(int fd) {
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

std::vector<uint8_t> AckFor(const std::vector<uint8_t>& bindPdu) {
    namespace pdu = pal::rpc::pdu;
    pdu::Bind bind;
    pdu::DecodeBind(bindPdu, &bind);
    pdu::BindAck ack;
    ack.secondaryAddress = "scripted";
    for (size_t i = 0; i < bind.contexts.size(); ++i) {
        ack.results.push_back(i == 0 ? pdu::ContextResult{pdu::kAcceptance, 0, pal::rpc::kNdr20Syntax}
                                     : pdu::ContextResult{pdu::kProviderRejection, 2, {}});
    }
    pdu::Header header;
    pdu::DecodeHeader(bindPdu.data(), bindPdu.size(), &header);
    return pdu::EncodeBindAck(header.callId, ack);
}

uint32_t CallIdOf(const std::vector<uint8_t>& pdu) {
    pal::rpc::pdu::Header header;
    pal::rpc::pdu::DecodeHeader(pdu.data(), pdu.size(), &header);
    return header.callId;
}
