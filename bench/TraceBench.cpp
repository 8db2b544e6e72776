// Trace lines: TraceOutput through real sessions of the platform layer, beside LTTng-UST tracepoints (no session,
// and sessions of a session daemon this program starts) and a write(2) floor of the same bytes to a pipe per
// session with a reader. Writers 1-16, 0, 1 and 3 sessions. Ours reports what its sessions received and lost.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "BenchTracepoints.h"
#include "Benchmarks.h"
#include "pal/host/descriptor.h"
#include "pal/host/tracesession.h"

namespace {

const char16_t kLine[] = u"bench: a short host trace line";
constexpr int kLineBytes = static_cast<int>(sizeof kLine - sizeof(char16_t));
constexpr UCHAR kInformation = 4;
constexpr int64_t kLttngIterations = 1000000;  // per writer; well over kMinTime at LTTng's cost with a session

// A session of this process enabling the module's provider at level 4, with a thread that drains it.
class ListeningSession {
public:
    bool Start(std::string* error, size_t bufferBytes = pal::kDefaultTraceBufferBytes) {
        static std::atomic<int> sessions{0};
        std::string name = "agent-bench-" + std::to_string(getpid()) + "-" + std::to_string(++sessions);
        session_ = pal::TraceSession::Start(name, error, bufferBytes);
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

    // Waits until `expected` events have arrived or been counted lost, or nothing arrives for half a second.
    void Drain(uint64_t expected) {
        uint64_t last = received_.load();
        double quietSince = MonotonicSeconds();
        while (received_.load() + Lost() < expected && MonotonicSeconds() - quietSince < 0.5) {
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
    // Raised by the reader for every event, on a line of its own: sessions made one after another lie side by
    // side on the heap, and readers raising counters on one line (or on the line of the next session's lock)
    // would slow one another down until their sessions lose events.
    alignas(64) std::atomic<uint64_t> received_{0};
};

// The sessions of one benchmark run, made by thread 0 before the timed loop (every thread starts it together).
struct ModuleSessions {
    std::vector<std::unique_ptr<ListeningSession>> sessions;
    std::vector<uint64_t> receivedBefore, lostBefore;
};
ModuleSessions moduleSessions;

// Delivered, lost and missing (neither arrived nor counted lost) over every session; a lost or missing event is
// a miss, so a figure that drops events does not pass for a fast one.
void ReportDelivery(benchmark::State& state, uint64_t written) {
    uint64_t delivered = 0, lost = 0, expected = 0;
    for (size_t i = 0; i < moduleSessions.sessions.size(); ++i) {
        ListeningSession& session = *moduleSessions.sessions[i];
        expected += written;
        session.Drain(moduleSessions.receivedBefore[i] + moduleSessions.lostBefore[i] + written);
        delivered += session.Received() - moduleSessions.receivedBefore[i];
        lost += session.Lost() - moduleSessions.lostBefore[i];
    }
    state.counters["delivered"] = static_cast<double>(delivered);
    // Delivered events a second and session: the rate with every lost or missing event left out.
    state.counters["delivered_per_second"] =
        benchmark::Counter(static_cast<double>(delivered) / static_cast<double>(moduleSessions.sessions.size()),
                           benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["missing"] = static_cast<double>(expected > delivered + lost ? expected - delivered - lost : 0);
}

void BM_TraceModule(benchmark::State& state) {
    const int sessionCount = static_cast<int>(state.range(0));
    std::string error;
    if (state.thread_index() == 0) {
        moduleSessions = {};
        for (int i = 0; i < sessionCount && error.empty(); ++i) {
            auto session = std::make_unique<ListeningSession>();
            if (session->Start(&error)) moduleSessions.sessions.push_back(std::move(session));
        }
        for (const auto& session : moduleSessions.sessions) {
            moduleSessions.receivedBefore.push_back(session->Received());
            moduleSessions.lostBefore.push_back(session->Lost());
        }
        if (!error.empty()) state.SkipWithError(error.c_str());
    }
    const ModuleExports& module = Context().module;
    for (auto _ : state) module.trace(kLineBytes, kLine);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        if (sessionCount > 0 && error.empty()) ReportDelivery(state, state.iterations() * state.threads());
        moduleSessions = {};
    }
}

// --- LTTng-UST: a session daemon of this program's own, and sessions made with the lttng command.

pid_t sessiondPid = -1;
std::string sessiondFailure;
std::vector<std::string> lttngSessions;

bool Lttng(std::vector<std::string> arguments, std::string* output = nullptr) {
    // --no-sessiond: the command must never start a daemon of its own.
    arguments.insert(arguments.begin(), {"lttng", "--no-sessiond"});
    ProcessResult result = RunProcess(arguments);
    if (output != nullptr) *output = result.output;
    return result.ran && result.exitStatus == 0;
}

// Called on the main thread (thread 0), which the daemon's parent-death signal follows.
bool EnsureSessiond(std::string* error) {
    if (sessiondPid > 0 || !sessiondFailure.empty()) {
        *error = sessiondFailure;
        return sessiondFailure.empty();
    }
    if (Lttng({"list"})) {
        sessiondFailure = "another LTTng session daemon is running; the bench uses only its own";
    } else {
        std::string log = Context().directory + "/lttng-sessiond.log";
        sessiondPid = StartBackground({"lttng-sessiond", "--no-kernel"}, log);
        double deadline = MonotonicSeconds() + 15;
        bool ready = false;
        while (sessiondPid > 0 && !ready && MonotonicSeconds() < deadline) {
            int status = 0;
            if (waitpid(sessiondPid, &status, WNOHANG) == sessiondPid) {
                sessiondPid = -1;
                break;
            }
            ready = Lttng({"list"});
            if (!ready) usleep(50 * 1000);
        }
        if (!ready) sessiondFailure = "lttng-sessiond --no-kernel did not start; see " + log;
    }
    *error = sessiondFailure;
    return sessiondFailure.empty();
}

std::string LttngOutput(const std::string& session) { return Context().directory + "/lttng/" + session; }

// Events the sessions' rings discarded, from `lttng list` after they stopped; -1 when a session's figure cannot
// be right (more than were written: the daemon's statistics sometimes show a wrapped count).
double LttngDiscarded(uint64_t written) {
    uint64_t discarded = 0;
    static const std::regex pattern("[Dd]iscarded events: ([0-9]+)");
    for (const std::string& name : lttngSessions) {
        std::string output;
        if (!Lttng({"list", name}, &output)) continue;
        for (std::sregex_iterator match(output.begin(), output.end(), pattern), end; match != end; ++match) {
            uint64_t count = std::stoull((*match)[1].str());
            if (count > written) return -1;
            discarded += count;
        }
    }
    return static_cast<double>(discarded);
}

// Destroys the sessions and removes what their consumer wrote: a run writes gigabytes of them.
void DestroyLttngSessions() {
    for (const std::string& name : lttngSessions) {
        Lttng({"destroy", name});
        std::error_code ignored;
        std::filesystem::remove_all(LttngOutput(name), ignored);
    }
    lttngSessions.clear();
}

bool MakeLttngSessions(int count, std::string* error) {
    static int made = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = "agent-bench-" + std::to_string(getpid()) + "-" + std::to_string(++made);
        if (!Lttng({"create", name, "--output=" + LttngOutput(name)})) {
            *error = "lttng create failed";
            return false;
        }
        lttngSessions.push_back(name);
        if (!Lttng({"enable-event", "--userspace", "agent_bench:line", "--session=" + name}) ||
            !Lttng({"start", name})) {
            *error = "cannot enable and start the LTTng session";
            return false;
        }
    }
    // The program hears of the sessions from the daemon's own threads; wait until the tracepoint is live.
    double deadline = MonotonicSeconds() + 10;
    while (count > 0 && !lttng_ust_tracepoint_enabled(agent_bench, line) && MonotonicSeconds() < deadline) {
        usleep(10 * 1000);
    }
    if (count > 0 && !lttng_ust_tracepoint_enabled(agent_bench, line)) {
        *error = "the LTTng sessions did not reach this program's tracepoint";
        return false;
    }
    return true;
}

void BM_TraceLttng(benchmark::State& state) {
    const int sessionCount = static_cast<int>(state.range(0));
    std::string error;
    if (state.thread_index() == 0) {
        if (sessionCount > 0 && EnsureSessiond(&error)) MakeLttngSessions(sessionCount, &error);
        if (!error.empty()) {
            DestroyLttngSessions();
            state.SkipWithError(error.c_str());
        }
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(kLine);
    for (auto _ : state) lttng_ust_tracepoint(agent_bench, line, bytes, kLineBytes);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0 && sessionCount > 0 && error.empty()) {
        for (const std::string& name : lttngSessions) Lttng({"stop", name});
        uint64_t written = static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(state.threads());
        double discarded = LttngDiscarded(written);
        state.counters["lost"] = discarded;
        // As for ours, a discarded event is a miss: the rate a session got, when the count can be read.
        if (discarded >= 0) {
            state.counters["delivered_per_second"] = benchmark::Counter(
                static_cast<double>(written) - discarded / sessionCount, benchmark::Counter::kIsRate);
        }
        DestroyLttngSessions();
    }
}

// --- The floor: the line's bytes written with write(2) to one pipe per session, each with a thread reading it.

struct PipeReader {
    int fds[2] = {-1, -1};
    alignas(64) std::atomic<uint64_t> bytes{0};  // on a line of its own, as the sessions' counters
    std::thread reader;
};
std::vector<std::unique_ptr<PipeReader>> pipes;

void ClosePipes() {
    for (auto& pipe : pipes) {
        if (pipe->fds[1] >= 0) close(pipe->fds[1]);
        if (pipe->reader.joinable()) pipe->reader.join();
        if (pipe->fds[0] >= 0) close(pipe->fds[0]);
    }
    pipes.clear();
}

void BM_TracePipe(benchmark::State& state) {
    const int sessionCount = static_cast<int>(state.range(0));
    if (state.thread_index() == 0) {
        for (int i = 0; i < sessionCount; ++i) {
            auto pipe = std::make_unique<PipeReader>();
            if (pipe2(pipe->fds, O_CLOEXEC) != 0) {
                state.SkipWithError("cannot make a pipe");
                break;
            }
            PipeReader* reader = pipe.get();
            pipe->reader = std::thread([reader] {
                char buffer[65536];
                ssize_t got;
                while ((got = pal::RetryOnInterrupt([&] { return read(reader->fds[0], buffer, sizeof buffer); })) > 0) {
                    reader->bytes.fetch_add(static_cast<uint64_t>(got));
                }
            });
            pipes.push_back(std::move(pipe));
        }
    }
    for (auto _ : state) {
        for (const auto& pipe : pipes) {
            if (write(pipe->fds[1], kLine, kLineBytes) != kLineBytes) {
                state.SkipWithError("write to the pipe failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) ClosePipes();
}

// One thread spinning on each core that this process may run on (every online core, unless it was started on a
// subset), each bound to its core, until stopped: other work that takes every processor from the session's reader
// and the writer for time slices at a time.
class CoreHogs {
public:
    CoreHogs() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            hogs_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(hogs_.back().native_handle(), sizeof one, &one);
        }
    }
    ~CoreHogs() { Stop(); }
    void Stop() {
        stop_.store(true);
        for (std::thread& hog : hogs_) {
            if (hog.joinable()) hog.join();
        }
    }
    size_t Count() const { return hogs_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> hogs_;
};

// Lines written on a fixed schedule, `rate` a second for one second, to one session with a buffer of `bufferBytes`
// from the provider, with the cores left to themselves or each one kept busy: what the session received and lost.
// A writer slower than the schedule stops at the second's end; the achieved rate says how far it got.
void TracePaced(benchmark::State& state, double rate, size_t bufferBytes, bool busyCores) {
    const uint64_t scheduled = static_cast<uint64_t>(rate);
    ListeningSession session;
    std::string error;
    if (!session.Start(&error, bufferBytes)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const ModuleExports& module = Context().module;
    for (auto _ : state) {
        uint64_t receivedBefore = session.Received();
        uint64_t lostBefore = session.Lost();
        std::unique_ptr<CoreHogs> hogs = busyCores ? std::make_unique<CoreHogs>() : nullptr;
        double start = MonotonicSeconds();
        double now = start;
        uint64_t total = 0;
        for (; total < scheduled && now - start < 1.0; ++total) {
            double due = start + static_cast<double>(total) / rate;
            while ((now = MonotonicSeconds()) < due) {
            }
            module.trace(kLineBytes, kLine);
        }
        double elapsed = MonotonicSeconds() - start;
        // An event is lost, if at all, when it is written: what the ring holds now arrives, hogs or not.
        if (hogs) {
            state.counters["hogs"] = static_cast<double>(hogs->Count());
            hogs->Stop();
        }
        session.Drain(receivedBefore + lostBefore + total);
        state.SetIterationTime(elapsed);
        state.counters["written"] = static_cast<double>(total);
        state.counters["delivered"] = static_cast<double>(session.Received() - receivedBefore);
        state.counters["lost"] = static_cast<double>(session.Lost() - lostBefore);
        state.counters["achieved_per_second"] = static_cast<double>(total) / elapsed;
    }
}

void BM_TracePaced(benchmark::State& state) {
    TracePaced(state, static_cast<double>(state.range(0)), pal::kDefaultTraceBufferBytes, false);
}

void BM_TracePacedBusy(benchmark::State& state) {
    TracePaced(state, static_cast<double>(state.range(0)), static_cast<size_t>(state.range(1)), true);
}

}  // namespace

void RegisterTraceBenchmarks() {
    for (int sessions : kTraceSessions) {
        for (int writers : kTraceWriters) {
            benchmark::RegisterBenchmark("trace/module", BM_TraceModule)->Arg(sessions)->Threads(writers)
                ->UseRealTime()->MinTime(kMinTime)->Unit(benchmark::kNanosecond);
            auto* lttng = benchmark::RegisterBenchmark("trace/lttng", BM_TraceLttng)->Arg(sessions)->Threads(writers)
                ->UseRealTime()->Unit(benchmark::kNanosecond);
            // Sessions take the lttng command several calls to make: a fixed count spares the runs that find one.
            if (sessions > 0) lttng->Iterations(kLttngIterations);
            else lttng->MinTime(kMinTime);
            if (sessions > 0) {
                benchmark::RegisterBenchmark("trace/pipe", BM_TracePipe)->Arg(sessions)->Threads(writers)
                    ->UseRealTime()->MinTime(kMinTime)->Unit(benchmark::kNanosecond);
            }
        }
    }
    benchmark::RegisterBenchmark("trace/paced", BM_TracePaced)->Arg(1000000)->Iterations(1)->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("trace/paced_busy", BM_TracePacedBusy)->Args({1000000, kBusyCoresBufferBytes})
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void StopTraceFixtures() {
    DestroyLttngSessions();
    if (sessiondPid > 0) StopBackground(sessiondPid);
    sessiondPid = -1;
}
