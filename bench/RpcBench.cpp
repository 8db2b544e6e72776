// Service calls: RpcAgentRequestFunc through the real service beside a gRPC unary call over a Unix socket and a
// raw Unix-socket echo of the same bytes. Every side does the same work on the bytes (each XOR 0x5A, the service's
// transform request) and the client checks every reply, so a reply that did not come back cannot pass.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Benchmarks.h"
#include "echo.grpc.pb.h"
#include "pal/host/descriptor.h"

namespace {

constexpr int kTransformRequest = 2;
constexpr unsigned char kTransformMask = 0x5A;
pid_t servicePid = -1;

// Callers run on one half of the cores this run may use and every server thread (the service's, the echo's, gRPC's)
// on the other. Left to itself, the scheduler sometimes keeps a caller and its server on one core and sometimes
// not, which changes a 64 KiB round trip by up to a third (the echo's: 35 us on one core, 54 us across two, on a
// 15-core VM), and it settles that for each peer and each round anew: a row then compared where threads landed.
struct Placement {
    bool split = false;  // false with a single core: everything shares it
    cpu_set_t callers;
    cpu_set_t servers;
};

const Placement& RpcPlacement() {
    static const Placement placement = [] {
        Placement made;
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return made;
        CPU_ZERO(&made.callers);
        CPU_ZERO(&made.servers);
        const int callers = CPU_COUNT(&allowed) / 2;
        int placed = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, placed++ < callers ? &made.callers : &made.servers);
        }
        made.split = true;
        return made;
    }();
    return placement;
}

// Keeps the calling thread on `cpus` (nothing when null) until destroyed, then puts it back where it could run.
class ThreadPlacement {
public:
    explicit ThreadPlacement(const cpu_set_t* cpus) {
        CPU_ZERO(&previous_);
        restore_ = cpus != nullptr && pthread_getaffinity_np(pthread_self(), sizeof previous_, &previous_) == 0 &&
                   pthread_setaffinity_np(pthread_self(), sizeof *cpus, cpus) == 0;
    }
    ~ThreadPlacement() {
        if (restore_) pthread_setaffinity_np(pthread_self(), sizeof previous_, &previous_);
    }
    ThreadPlacement(const ThreadPlacement&) = delete;
    ThreadPlacement& operator=(const ThreadPlacement&) = delete;

private:
    cpu_set_t previous_;
    bool restore_ = false;
};

const cpu_set_t* CallerCores() { return RpcPlacement().split ? &RpcPlacement().callers : nullptr; }
const cpu_set_t* ServerCores() { return RpcPlacement().split ? &RpcPlacement().servers : nullptr; }

void Transform(unsigned char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) bytes[i] ^= kTransformMask;
}

bool ReadFull(int fd, void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t got = pal::RetryOnInterrupt([&] { return read(fd, bytes, size); });
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = pal::RetryOnInterrupt([&] { return send(fd, bytes, size, MSG_NOSIGNAL); });
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The raw floor's peer: a connection announces its message size once, then every message comes straight back.
class EchoServer {
public:
    bool Start(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return false;
        path.copy(address.sun_path, path.size());
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 64) != 0) {
            return false;
        }
        path_ = path;
        acceptor_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        std::lock_guard<std::mutex> guard(lock_);
        for (std::thread& connection : connections_) connection.join();
        connections_.clear();
        if (!path_.empty()) unlink(path_.c_str());
    }

    const std::string& Path() const { return path_; }

private:
    void AcceptLoop() {
        for (;;) {
            int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard<std::mutex> guard(lock_);
            connections_.emplace_back([connection] { Echo(connection); });
        }
    }

    static void Echo(int connection) {
        uint32_t size = 0;
        if (ReadFull(connection, &size, sizeof size) && size > 0 && size <= (1u << 24)) {
            std::vector<unsigned char> message(size);
            while (ReadFull(connection, message.data(), size)) {
                Transform(message.data(), size);
                if (!WriteFull(connection, message.data(), size)) break;
            }
        }
        close(connection);
    }

    int listener_ = -1;
    std::string path_;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> connections_;
};

EchoServer echoServer;

class GrpcTransform final : public agent_bench::Echo::Service {
    grpc::Status Transform(grpc::ServerContext*, const agent_bench::Bytes* request, agent_bench::Bytes* reply) override {
        std::string* data = reply->mutable_data();
        *data = request->data();
        ::Transform(reinterpret_cast<unsigned char*>(data->data()), data->size());
        return grpc::Status::OK;
    }
};

GrpcTransform grpcService;
std::unique_ptr<grpc::Server> grpcServer;
std::shared_ptr<grpc::Channel> grpcChannel;  // one channel for every client thread, as the module has one binding

bool WaitForListening(const std::string& logPath) {
    double deadline = MonotonicSeconds() + 20;
    while (MonotonicSeconds() < deadline) {
        std::ifstream log(logPath);
        std::stringstream text;
        text << log.rdbuf();
        if (text.str().find("listening on") != std::string::npos) return true;
        usleep(20 * 1000);
    }
    return false;
}

// Empty, or what went wrong. The service, the echo server and gRPC's threads start on the servers' cores, and
// every thread they start stays there.
std::string MakeRpcFixtures() {
    ThreadPlacement serverSide(ServerCores());
    const std::string& directory = Context().directory;
    std::string logPath = directory + "/agent-service.log";
    servicePid = StartBackground({AGENT_SERVICE_PATH, "--registry", AGENT_SERVICE_REGISTRY, "--endpoint", "current"},
                                 logPath);
    if (servicePid < 0 || !WaitForListening(logPath)) return "agent-service did not start listening; see " + logPath;
    // The first call creates the module's binding; the timed calls find it.
    BYTE probe[64] = {};
    int reply = 0;
    if (!Context().module.agentRequest(nullptr, kTransformRequest, sizeof probe, probe, &reply) ||
        reply != sizeof probe || probe[0] != kTransformMask) {
        return "RpcAgentRequestFunc does not reach the benchmark's service";
    }
    if (!echoServer.Start(directory + "/echo.sock")) return "cannot start the raw echo server";
    std::string grpcAddress = "unix:" + directory + "/grpc.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(grpcAddress, grpc::InsecureServerCredentials());
    builder.RegisterService(&grpcService);
    builder.SetMaxReceiveMessageSize(1 << 24);
    grpcServer = builder.BuildAndStart();
    if (!grpcServer) return "cannot start the gRPC server on " + grpcAddress;
    grpcChannel = grpc::CreateChannel(grpcAddress, grpc::InsecureChannelCredentials());
    if (!grpcChannel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
        return "cannot connect to the gRPC server";
    }
    return {};
}

// The service and the echo server, started on first use. Thread 0 of a benchmark runs on the main thread, and
// only it starts them: the service's parent-death signal follows the thread that forked it, and the other
// benchmark threads end after every run. The others wait until it is done.
bool RpcFixtures(const benchmark::State& state, std::string* error) {
    static std::mutex mutex;
    static std::condition_variable ready;
    static bool made = false;
    static std::string failure;
    std::unique_lock<std::mutex> lock(mutex);
    if (state.thread_index() == 0 && !made) {
        failure = MakeRpcFixtures();
        made = true;
        ready.notify_all();
    }
    ready.wait(lock, [] { return made; });
    *error = failure;
    return failure.empty();
}

// What a client thread sends and must get back: the two forms of its bytes, each the other's transform.
class CheckedBytes {
public:
    CheckedBytes(size_t size, int thread) : plain_(size), masked_(size) {
        for (size_t i = 0; i < size; ++i) plain_[i] = static_cast<unsigned char>(i * 31 + static_cast<size_t>(thread));
        masked_ = plain_;
        Transform(masked_.data(), size);
        buffer_ = plain_;
    }
    unsigned char* Buffer() { return buffer_.data(); }
    size_t Size() const { return buffer_.size(); }
    // After a round trip: true when the buffer holds the transform of what was sent; the next call sends it.
    bool ReplyMatches() {
        const std::vector<unsigned char>& expected = sentPlain_ ? masked_ : plain_;
        sentPlain_ = !sentPlain_;
        return memcmp(buffer_.data(), expected.data(), expected.size()) == 0;
    }

private:
    std::vector<unsigned char> plain_, masked_, buffer_;
    bool sentPlain_ = true;
};

void Finish(benchmark::State& state, size_t size) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_ModuleRequest(benchmark::State& state) {
    std::string error;
    if (!RpcFixtures(state, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ThreadPlacement callerSide(CallerCores());
    const ModuleExports& module = Context().module;
    CheckedBytes bytes(static_cast<size_t>(state.range(0)), state.thread_index());
    int size = static_cast<int>(bytes.Size());
    for (auto _ : state) {
        int reply = 0;
        if (!module.agentRequest(nullptr, kTransformRequest, size, bytes.Buffer(), &reply) || reply != size) {
            state.SkipWithError("RpcAgentRequestFunc failed");
            break;
        }
        if (!bytes.ReplyMatches()) {
            state.SkipWithError("RpcAgentRequestFunc returned other bytes than the service's transform");
            break;
        }
    }
    Finish(state, bytes.Size());
}

void BM_GrpcUnary(benchmark::State& state) {
    std::string error;
    if (!RpcFixtures(state, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ThreadPlacement callerSide(CallerCores());
    std::unique_ptr<agent_bench::Echo::Stub> stub = agent_bench::Echo::NewStub(grpcChannel);
    CheckedBytes bytes(static_cast<size_t>(state.range(0)), state.thread_index());
    agent_bench::Bytes request;
    agent_bench::Bytes reply;
    for (auto _ : state) {
        request.set_data(bytes.Buffer(), bytes.Size());
        grpc::ClientContext context;
        grpc::Status status = stub->Transform(&context, request, &reply);
        if (!status.ok() || reply.data().size() != bytes.Size()) {
            state.SkipWithError(("gRPC call failed: " + status.error_message()).c_str());
            break;
        }
        memcpy(bytes.Buffer(), reply.data().data(), bytes.Size());
        if (!bytes.ReplyMatches()) {
            state.SkipWithError("the gRPC reply holds other bytes than the transform");
            break;
        }
    }
    Finish(state, bytes.Size());
}

// One connection per client thread, opened before the timed loop.
void BM_RawSocketEcho(benchmark::State& state) {
    std::string error;
    if (!RpcFixtures(state, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ThreadPlacement callerSide(CallerCores());
    CheckedBytes bytes(static_cast<size_t>(state.range(0)), state.thread_index());
    uint32_t size = static_cast<uint32_t>(bytes.Size());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    echoServer.Path().copy(address.sun_path, echoServer.Path().size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     WriteFull(fd, &size, sizeof size);
    for (auto _ : state) {
        if (!connected || !WriteFull(fd, bytes.Buffer(), size) || !ReadFull(fd, bytes.Buffer(), size)) {
            state.SkipWithError("raw echo round trip failed");
            break;
        }
        if (!bytes.ReplyMatches()) {
            state.SkipWithError("the raw echo returned other bytes than the transform");
            break;
        }
    }
    if (fd >= 0) close(fd);
    Finish(state, bytes.Size());
}

}  // namespace

void RegisterRpcBenchmarks() {
    for (int size : kRpcSizes) {
        for (int threads : kRpcThreads) {
            for (auto [name, function] : {std::pair{"rpc/module", BM_ModuleRequest}, std::pair{"rpc/grpc", BM_GrpcUnary},
                                          std::pair{"rpc/raw_socket", BM_RawSocketEcho}}) {
                benchmark::RegisterBenchmark(name, function)->Arg(size)->Threads(threads)->UseRealTime()
                    ->MinTime(kMinTime)->Unit(benchmark::kMicrosecond);
            }
        }
    }
}

void StopRpcFixtures() {
    grpcChannel.reset();
    if (grpcServer) grpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    grpcServer.reset();
    echoServer.Stop();
    if (servicePid > 0) StopBackground(servicePid);
    servicePid = -1;
}
