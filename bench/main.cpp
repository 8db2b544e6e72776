// agent-bench: the module's measures beside their baselines in one run; prints the comparisons and writes them as JSON.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "Benchmarks.h"
#include "Escaping.h"

namespace {

const char kUsage[] =
    "usage: agent-bench [--results FILE] [Google Benchmark options]\n"
    "\n"
    "Loads the agent module as a host does and measures, each beside its baseline in the same run:\n"
    "  index   KELMIndexFileVerification of a 1 GiB signed file (agent-host, a child process) against\n"
    "          `openssl dgst -sha256` of the same file: throughput and peak memory\n"
    "  sig     KELMSigVerification against OpenSSL's RSA-PSS verify, one thread and one per core\n"
    "  rpc     RpcAgentRequestFunc echo through a real agent-service against a raw Unix-socket echo,\n"
    "          64 bytes and 64 KiB, 1, 4 and 16 threads\n"
    "  trace   TraceOutput with no session and with a session listening; events lost at 100,000 a second\n"
    "Then it prints each figure, its baseline, their ratio and the target, and writes everything as JSON.\n"
    "Everything it makes (the index file, sockets, key stores, trace sessions) lives in a private\n"
    "directory under $TMPDIR (default /tmp), removed at the end.\n"
    "\n"
    "options:\n"
    "  --results FILE   where to write the JSON (default: results.json in the current directory)\n"
    "  -h, --help       this text\n"
    "Other options go to Google Benchmark (e.g. --benchmark_filter=REGEX; --benchmark_list_tests).\n"
    "Exit status: 0 when every benchmark ran (targets met or missed), 1 when one failed or a fixture could\n"
    "not be made, 2 for bad options.\n";

constexpr double kMiB = 1024.0 * 1024.0;

// Keeps every run for the summary while the console shows them as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) collected.push_back(run);
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<Run> collected;
};

struct Comparison {
    Comparison(std::string measure, std::string unit, double ours, double baseline, double ratio)
        : measure(std::move(measure)), unit(std::move(unit)), ours(ours), baseline(baseline), ratio(ratio) {}
    std::string measure;
    std::string unit;
    double ours;
    double baseline;
    double ratio;
    std::string target;
    bool hasTarget = true;
    bool met = false;
};

class Summary {
public:
    explicit Summary(const std::vector<benchmark::BenchmarkReporter::Run>& runs) : runs_(runs) {}

    // A counter of the run `name` with `args` (e.g. "64", or empty) on `threads` threads; false when it did not run.
    bool Counter(const std::string& name, const std::string& args, int threads, const char* counter,
                 double* value) const {
        for (const auto& run : runs_) {
            if (run.run_name.function_name == name && run.run_name.args == args && run.threads == threads &&
                !run.error_occurred) {
                auto found = run.counters.find(counter);
                if (found == run.counters.end()) return false;
                *value = found->second.value;
                return true;
            }
        }
        return false;
    }

    void Add(Comparison comparison) { comparisons_.push_back(std::move(comparison)); }
    void Missing(const std::string& measure) { missing_.push_back(measure); }

    const std::vector<Comparison>& Comparisons() const { return comparisons_; }
    const std::vector<std::string>& MissingMeasures() const { return missing_; }

private:
    const std::vector<benchmark::BenchmarkReporter::Run>& runs_;
    std::vector<Comparison> comparisons_;
    std::vector<std::string> missing_;
};

Comparison AtLeast(const std::string& measure, const std::string& unit, double ours, double baseline, double minimum) {
    Comparison comparison(measure, unit, ours, baseline, baseline > 0 ? ours / baseline : 0);
    char target[32];
    snprintf(target, sizeof target, ">= %.2f", minimum);
    comparison.target = target;
    comparison.met = comparison.ratio >= minimum;
    return comparison;
}

void CompareIndex(Summary* summary) {
    double ours, theirs, peak, file, opensslPeak;
    if (!summary->Counter("index/module_verify", "", 1, "bytes_per_second", &ours) ||
        !summary->Counter("index/openssl_dgst", "", 1, "bytes_per_second", &theirs) ||
        !summary->Counter("index/module_verify", "", 1, "peak_rss_bytes", &peak) ||
        !summary->Counter("index/module_verify", "", 1, "file_bytes", &file) ||
        !summary->Counter("index/openssl_dgst", "", 1, "peak_rss_bytes", &opensslPeak)) {
        summary->Missing("index");
        return;
    }
    summary->Add(AtLeast("index file verification, 1 GiB, throughput (baseline openssl dgst)", "MB/s", ours / 1e6,
                         theirs / 1e6, 0.9));
    Comparison memory("index file verification, peak memory (baseline: the file's size)", "MiB", peak / kMiB,
                      file / kMiB, peak / file);
    memory.target = "<= file + 16 MiB";
    memory.met = peak <= file + 16 * kMiB;
    summary->Add(memory);
    Comparison opensslMemory("  for reference: openssl dgst peak memory", "MiB", opensslPeak / kMiB, file / kMiB,
                             opensslPeak / file);
    opensslMemory.hasTarget = false;
    summary->Add(opensslMemory);
}

void CompareSignatures(Summary* summary, int cores) {
    for (int threads : {1, cores}) {
        double ours, theirs;
        if (!summary->Counter("sig/module", "", threads, "items_per_second", &ours) ||
            !summary->Counter("sig/openssl", "", threads, "items_per_second", &theirs)) {
            summary->Missing("sig, " + std::to_string(threads) + " threads");
            continue;
        }
        summary->Add(AtLeast("signature verification, " + std::to_string(threads) +
                                 (threads == 1 ? " thread" : " threads") + " (baseline EVP_PKEY_verify)",
                             "calls/s", ours, theirs, 0.5));
    }
}

std::string SizeLabel(int size) { return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B"; }

void CompareRpc(Summary* summary, int cores) {
    for (int size : {64, 64 * 1024}) {
        std::string args = std::to_string(size);
        double ours, theirs;
        if (!summary->Counter("rpc/module_echo", args, 1, "items_per_second", &ours) ||
            !summary->Counter("rpc/raw_socket_echo", args, 1, "items_per_second", &theirs)) {
            summary->Missing("rpc round trip " + SizeLabel(size));
            continue;
        }
        // Round trip times: the smaller the better, so the ratio is ours over theirs.
        Comparison roundTrip("echo round trip " + SizeLabel(size) + " (baseline raw Unix socket)", "us",
                             1e6 / ours, 1e6 / theirs, theirs / ours);
        roundTrip.target = "<= 2.00";
        roundTrip.met = roundTrip.ratio <= 2.0;
        roundTrip.hasTarget = size == 64;
        summary->Add(roundTrip);
        for (const char* name : {"rpc/module_echo", "rpc/raw_socket_echo"}) {
            bool module = strcmp(name, "rpc/module_echo") == 0;
            double single;
            if (!summary->Counter(name, args, 1, "items_per_second", &single)) continue;
            for (int threads : {4, 16}) {
                double many;
                if (!summary->Counter(name, args, threads, "items_per_second", &many)) {
                    summary->Missing(std::string(name) + " " + SizeLabel(size) + " " + std::to_string(threads));
                    continue;
                }
                double ideal = single * std::min(threads, cores);
                std::string label = std::string(module ? "" : "  for reference: raw socket ") + "echo " +
                                    SizeLabel(size) + ", " + std::to_string(threads) +
                                    " threads (baseline 1-thread rate x min(N, cores))";
                Comparison scaling = AtLeast(label, "calls/s", many, ideal, 0.6);
                scaling.hasTarget = module;
                summary->Add(scaling);
            }
        }
    }
}

void CompareTrace(Summary* summary) {
    const struct {
        const char* name;
        const char* label;
        double limitNs;
    } lines[] = {{"trace/no_session", "TraceOutput, no session", 1000},
                 {"trace/listening", "TraceOutput, session listening at level 4", 2000}};
    for (const auto& line : lines) {
        double rate;
        if (!summary->Counter(line.name, "", 1, "items_per_second", &rate)) {
            summary->Missing(line.name);
            continue;
        }
        Comparison cost(line.label, "ns/call", 1e9 / rate, line.limitNs, 1e9 / rate / line.limitNs);
        cost.target = "<= " + std::to_string(static_cast<int>(line.limitNs)) + " ns";
        cost.met = 1e9 / rate <= line.limitNs;
        summary->Add(cost);
    }
    double written, received, lost, achieved;
    if (!summary->Counter("trace/paced", "100000", 1, "written", &written) ||
        !summary->Counter("trace/paced", "100000", 1, "received", &received) ||
        !summary->Counter("trace/paced", "100000", 1, "lost", &lost) ||
        !summary->Counter("trace/paced", "100000", 1, "achieved_per_second", &achieved)) {
        summary->Missing("trace/paced");
        return;
    }
    Comparison paced("events received of written at " + std::to_string(static_cast<long>(achieved)) +
                         "/s for 2 s (lost: " + std::to_string(static_cast<long>(lost)) + ")",
                     "events", received, written, received / written);
    paced.target = "0 lost";
    paced.met = lost == 0 && received == written;
    summary->Add(paced);
}

std::string Number(double value) {
    char text[64];
    if (value != 0 && (std::abs(value) >= 1e5 || std::abs(value) < 0.01)) snprintf(text, sizeof text, "%.4g", value);
    else snprintf(text, sizeof text, "%.2f", value);
    return text;
}

void PrintSummary(const Summary& summary, int cores) {
    printf("\n== Summary (%d cores)\n", cores);
    printf("%-88s %-8s %12s %12s %8s  %-18s %s\n", "measure", "unit", "ours", "baseline", "ratio", "target", "");
    for (const Comparison& comparison : summary.Comparisons()) {
        printf("%-88s %-8s %12s %12s %8.3f  %-18s %s\n", comparison.measure.c_str(), comparison.unit.c_str(),
               Number(comparison.ours).c_str(), Number(comparison.baseline).c_str(), comparison.ratio,
               comparison.hasTarget ? comparison.target.c_str() : "-",
               comparison.hasTarget ? (comparison.met ? "met" : "MISSED") : "");
    }
    for (const std::string& missing : summary.MissingMeasures()) printf("not measured: %s\n", missing.c_str());
}

std::string JsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool WriteJson(const std::string& path, const Summary& summary,
               const std::vector<benchmark::BenchmarkReporter::Run>& runs, int cores) {
    std::ostringstream json;
    json << "{\n  \"cores\": " << cores << ",\n  \"comparisons\": [";
    const char* separator = "\n";
    for (const Comparison& comparison : summary.Comparisons()) {
        json << separator << "    {\"measure\": " << JsonQuoted(comparison.measure)
             << ", \"unit\": " << JsonQuoted(comparison.unit) << ", \"ours\": " << JsonNumber(comparison.ours)
             << ", \"baseline\": " << JsonNumber(comparison.baseline) << ", \"ratio\": " << JsonNumber(comparison.ratio)
             << ", \"target\": " << (comparison.hasTarget ? JsonQuoted(comparison.target) : "null")
             << ", \"met\": " << (comparison.hasTarget ? (comparison.met ? "true" : "false") : "null") << "}";
        separator = ",\n";
    }
    json << "\n  ],\n  \"not_measured\": [";
    separator = "";
    for (const std::string& missing : summary.MissingMeasures()) {
        json << separator << JsonQuoted(missing);
        separator = ", ";
    }
    json << "],\n  \"benchmarks\": [";
    separator = "\n";
    for (const auto& run : runs) {
        json << separator << "    {\"name\": " << JsonQuoted(run.benchmark_name())
             << ", \"threads\": " << run.threads << ", \"iterations\": " << run.iterations
             << ", \"real_time\": " << JsonNumber(run.GetAdjustedRealTime())
             << ", \"time_unit\": " << JsonQuoted(benchmark::GetTimeUnitString(run.time_unit));
        if (run.error_occurred) json << ", \"error\": " << JsonQuoted(run.error_message);
        for (const auto& counter : run.counters) json << ", " << JsonQuoted(counter.first) << ": " << JsonNumber(counter.second.value);
        json << "}";
        separator = ",\n";
    }
    json << "\n  ]\n}\n";
    std::ofstream out(path, std::ios::trunc);
    out << json.str();
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    std::string resultsPath = "results.json";
    std::vector<char*> passOn = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (argument == "--results" || argument.rfind("--results=", 0) == 0) {
            if (argument == "--results" && i + 1 >= argc) {
                fprintf(stderr, "agent-bench: --results needs a file\n");
                return 2;
            }
            resultsPath = argument == "--results" ? argv[++i] : argument.substr(strlen("--results="));
        } else {
            passOn.push_back(argv[i]);
        }
    }
    int passOnCount = static_cast<int>(passOn.size());
    benchmark::Initialize(&passOnCount, passOn.data());
    if (benchmark::ReportUnrecognizedArguments(passOnCount, passOn.data())) return 2;

    std::string error;
    bool ready = SetUpContext(&error);
    int cores = static_cast<int>(Context().cores);
    printf("agent-bench: %d cores; module %s\n", cores, AGENT_MODULE_PATH);
    fflush(stdout);
    if (ready) {
        RegisterIndexBenchmarks();
        ready = RegisterSignatureBenchmarks(&error);
        RegisterRpcBenchmarks();
        RegisterTraceBenchmarks();
    }
    int status = 0;
    if (!ready) {
        fprintf(stderr, "agent-bench: %s\n", error.c_str());
        status = 1;
    } else {
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        Summary summary(reporter.collected);
        CompareIndex(&summary);
        CompareSignatures(&summary, cores);
        CompareRpc(&summary, cores);
        CompareTrace(&summary);
        PrintSummary(summary, cores);
        if (!WriteJson(resultsPath, summary, reporter.collected, cores)) {
            fprintf(stderr, "agent-bench: cannot write %s\n", resultsPath.c_str());
            status = 1;
        } else {
            printf("results: %s\n", resultsPath.c_str());
        }
        for (const auto& run : reporter.collected) {
            if (run.error_occurred) status = 1;
        }
    }
    StopRpcFixtures();
    RemoveIndexFile();
    TearDownContext();
    benchmark::Shutdown();
    return status;
}
