// Service calls: RpcAgentRequestFunc echoes through the real service against a raw Unix-socket echo of the bytes.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "Benchmarks.h"

namespace {

constexpr int kEchoRequest = 1;
pid_t servicePid = -1;

bool ReadFull(int fd, void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The baseline's peer: a connection announces its message size once, then every message comes straight back.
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
            while (ReadFull(connection, message.data(), size) && WriteFull(connection, message.data(), size)) {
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

// Empty, or what went wrong.
std::string MakeRpcFixtures() {
    const std::string& directory = Context().directory;
    std::string logPath = directory + "/agent-service.log";
    servicePid = StartBackground({AGENT_SERVICE_PATH, "--registry", AGENT_SERVICE_REGISTRY, "--endpoint", "current"},
                                 logPath);
    if (servicePid < 0 || !WaitForListening(logPath)) return "agent-service did not start listening; see " + logPath;
    // The first call creates the module's binding; the timed calls find it.
    BYTE probe[64] = {};
    int reply = 0;
    if (!Context().module.agentRequest(nullptr, kEchoRequest, sizeof probe, probe, &reply) || reply != sizeof probe) {
        return "RpcAgentRequestFunc does not reach the benchmark's service";
    }
    if (!echoServer.Start(directory + "/echo.sock")) return "cannot start the raw echo server";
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

void BM_ModuleRequest(benchmark::State& state) {
    std::string error;
    if (!RpcFixtures(state, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const ModuleExports& module = Context().module;
    int size = static_cast<int>(state.range(0));
    std::vector<BYTE> buffer(static_cast<size_t>(size), static_cast<BYTE>(state.thread_index()));
    for (auto _ : state) {
        int reply = 0;
        if (!module.agentRequest(nullptr, kEchoRequest, size, buffer.data(), &reply) || reply != size) {
            state.SkipWithError("RpcAgentRequestFunc failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

// One connection per client thread, opened before the timed loop.
void BM_RawSocketEcho(benchmark::State& state) {
    std::string error;
    if (!RpcFixtures(state, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint32_t size = static_cast<uint32_t>(state.range(0));
    std::vector<unsigned char> buffer(size, static_cast<unsigned char>(state.thread_index()));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    echoServer.Path().copy(address.sun_path, echoServer.Path().size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     WriteFull(fd, &size, sizeof size);
    for (auto _ : state) {
        if (!connected || !WriteFull(fd, buffer.data(), size) || !ReadFull(fd, buffer.data(), size)) {
            state.SkipWithError("raw echo round trip failed");
            break;
        }
    }
    if (fd >= 0) close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

void RegisterRpcBenchmarks() {
    for (int size : {64, 64 * 1024}) {
        for (int threads : {1, 4, 16}) {
            benchmark::RegisterBenchmark("rpc/module_echo", BM_ModuleRequest)->Arg(size)->Threads(threads)
                ->UseRealTime()->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("rpc/raw_socket_echo", BM_RawSocketEcho)->Arg(size)->Threads(threads)
                ->UseRealTime()->Unit(benchmark::kMicrosecond);
        }
    }
}

void StopRpcFixtures() {
    echoServer.Stop();
    if (servicePid > 0) StopBackground(servicePid);
    servicePid = -1;
}
