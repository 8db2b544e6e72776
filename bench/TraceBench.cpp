// Host trace lines: TraceOutput's cost with no session and with a session listening, and events lost at a paced rate.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Benchmarks.h"
#include "pal/host/tracesession.h"

namespace {

const char16_t kLine[] = u"bench: a short host trace line";
constexpr int kLineBytes = static_cast<int>(sizeof kLine - sizeof(char16_t));
constexpr UCHAR kInformation = 4;

// A session of this process enabling the module's provider at level 4, with a thread that drains it.
class ListeningSession {
public:
    bool Start(std::string* error) {
        static std::atomic<int> sessions{0};
        std::string name = "agent-bench-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
        session_ = pal::TraceSession::Start(name, error);
        if (!session_ || !session_->EnableProvider(pal::ProviderGuidFromName("KELMPylox"), kInformation)) {
            if (error->empty()) *error = "cannot enable KELMPylox";
            return false;
        }
        reader_ = std::thread([this] {
            pal::TraceEventRecord event;
            while (!stop_.load()) {
                if (session_->NextEvent(&event, 50)) received_.fetch_add(1);
            }
        });
        // The module hears of the session on the layer's notification thread; wait until its lines arrive.
        double deadline = MonotonicSeconds() + 10;
        while (received_.load() == 0 && MonotonicSeconds() < deadline) {
            Context().module.trace(kLineBytes, kLine);
            usleep(1000);
        }
        if (received_.load() == 0) {
            *error = "no event reached the benchmark's session";
            return false;
        }
        return true;
    }

    // Waits until what was written has arrived, or nothing more arrives for half a second.
    void Drain(uint64_t expected) {
        uint64_t last = received_.load();
        double quietSince = MonotonicSeconds();
        while (received_.load() + session_->LostEvents() < expected && MonotonicSeconds() - quietSince < 0.5) {
            usleep(1000);
            if (received_.load() != last) {
                last = received_.load();
                quietSince = MonotonicSeconds();
            }
        }
    }

    ~ListeningSession() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
    }

    uint64_t Received() const { return received_.load(); }
    uint64_t Lost() const { return session_ ? session_->LostEvents() : 0; }

private:
    std::unique_ptr<pal::TraceSession> session_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
};

void BM_TraceNoSession(benchmark::State& state) {
    const ModuleExports& module = Context().module;
    for (auto _ : state) module.trace(kLineBytes, kLine);
    state.SetItemsProcessed(state.iterations());
}

void BM_TraceListening(benchmark::State& state) {
    ListeningSession session;
    std::string error;
    if (!session.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    uint64_t before = session.Received() + session.Lost();
    const ModuleExports& module = Context().module;
    for (auto _ : state) module.trace(kLineBytes, kLine);
    session.Drain(before + state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = static_cast<double>(session.Lost());
}

// Lines written on a fixed schedule, `rate` a second for two seconds; the session reports what it lost.
void BM_TracePaced(benchmark::State& state) {
    const double rate = static_cast<double>(state.range(0));
    const uint64_t total = static_cast<uint64_t>(rate * 2);
    ListeningSession session;
    std::string error;
    if (!session.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const ModuleExports& module = Context().module;
    for (auto _ : state) {
        uint64_t receivedBefore = session.Received();
        uint64_t lostBefore = session.Lost();
        double start = MonotonicSeconds();
        for (uint64_t written = 0; written < total; ++written) {
            double due = start + static_cast<double>(written) / rate;
            while (MonotonicSeconds() < due) {
            }
            module.trace(kLineBytes, kLine);
        }
        double elapsed = MonotonicSeconds() - start;
        session.Drain(receivedBefore + lostBefore + total);
        state.SetIterationTime(elapsed);
        state.counters["written"] = static_cast<double>(total);
        state.counters["received"] = static_cast<double>(session.Received() - receivedBefore);
        state.counters["lost"] = static_cast<double>(session.Lost() - lostBefore);
        state.counters["achieved_per_second"] = static_cast<double>(total) / elapsed;
    }
}

}  // namespace

void RegisterTraceBenchmarks() {
    benchmark::RegisterBenchmark("trace/no_session", BM_TraceNoSession)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("trace/listening", BM_TraceListening)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("trace/paced", BM_TracePaced)->Arg(100000)->Iterations(1)->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}
