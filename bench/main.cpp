// agent-bench: the module's measures beside their baselines in one run; prints the comparisons and writes them as JSON.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "Benchmarks.h"
#include "Escaping.h"
#include "pal/host/tracesession.h"

namespace {

// The option defaults, ranges and exit statuses quoted here are set in main, and some limits come
// from the Compare functions and the fixture constants, so a change there needs the same change in
// this text.
const char kUsage[] =
    "usage: agent-bench [--results FILE] [--rounds N] [Google Benchmark options]\n"
    "\n"
    "Loads the agent module as a host does and measures it beside its peers and floors, in interleaved rounds\n"
    "(every selected measure once a round, ours and the peers in turn):\n"
    "  index   KELMIndexFileVerification (agent-host, a child process) of signed files of 1 MiB, 64 MiB, 1 GiB\n"
    "          and 2 GiB - 1 beside `openssl dgst -verify` of a signature over the same file, and\n"
    "          `openssl dgst -sha256` (the hash alone) as the floor, and SHA-256's limit on one core\n"
    "          (`openssl speed -evp sha256`, 16 KiB blocks): throughput, CPU time and peak memory; each\n"
    "          file's measure after one untimed run of its command, and at 1 GiB the module once more after\n"
    "          15 s idle\n"
    "  sig     KELMSigVerification beside OpenSSL's RSA-PSS verify with the key loaded (a new context per\n"
    "          call), and with the key and one context per thread set up before timing as the floor, one\n"
    "          thread and one per core; each says which work it does per call\n"
    "  rpc     RpcAgentRequestFunc through a real agent-service beside a gRPC unary call over a Unix socket and\n"
    "          a raw Unix-socket echo, 64 bytes and 64 KiB, 1-32 threads; every reply's bytes are checked;\n"
    "          callers on one half of the allowed cores, every server thread on the other\n"
    "  trace   TraceOutput with 0, 1 and 3 sessions of the platform layer and 1-16 writers, beside LTTng-UST\n"
    "          tracepoints (sessions of an lttng-sessiond this program starts and stops) and write(2) of the\n"
    "          same bytes to a pipe per session; events delivered and lost, a lost one counted as a miss;\n"
    "          events lost when writing 1,000,000 a second for 1 s, on quiet cores and with a thread\n"
    "          spinning on every core that agent-bench may run on\n"
    "Then it prints each row against its target (medians over the rounds, min/median/max of every ratio),\n"
    "and writes everything, the scaling rows among it, as JSON. Everything it makes (index files, sockets, key\n"
    "stores, trace sessions) lives in a private directory under $TMPDIR (default /tmp), removed at the end.\n"
    "\n"
    "options:\n"
    "  --results FILE   where to write the JSON (default: results.json in the current directory)\n"
    "  --rounds N       rounds (default 3; fewer than 3 gives no spread worth the name)\n"
    "  -h, --help       this text\n"
    "Other options go to Google Benchmark, e.g. --benchmark_filter=REGEX to run a subset (names begin with\n"
    "index/, sig/, rpc/, trace/; --benchmark_list_tests lists them).\n"
    "Exit status: 0 when every benchmark ran (targets met or missed), 1 when one failed or a fixture could\n"
    "not be made, 2 for bad options.\n";

// Memory is reported in MiB through this constant, while throughput is reported in MB of 1,000,000
// bytes (a scale of 1e-6), so the two units must not be mixed when a row is added.
constexpr double kMiB = 1024.0 * 1024.0;
using Run = benchmark::BenchmarkReporter::Run;

// Keeps every run with its round for the summary while the console shows them as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Colour is used only when standard output is a terminal, so a redirected log holds no colour
    // codes; both modes print the counters as table columns.
    CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    // Google Benchmark calls this as results come in. Each run is copied together with the current
    // round, because the library's own records do not say which pass of main's loop they came
    // from, and then the console reporter prints it as it would have anyway.
    void ReportRuns(const std::vector<Run>& runs) override {
        // Failed runs are kept too: Results leaves them out of the figures, WriteJson records
        // their message, and main turns them into exit status 1.
        for (const Run& run : runs) collected.push_back({round, run});
        ConsoleReporter::ReportRuns(runs);
    }
    // Main uses this very field as its loop counter, so it holds the right number (from 1)
    // whenever ReportRuns is called.
    int round = 0;
    std::vector<std::pair<int, Run>> collected;
};

struct Spread {
    double min = 0, median = 0, max = 0;
    // Tells "no value at all" from a real spread of zeros. The printers test it first and show a
    // dash or a JSON null instead of the zeros above.
    bool empty = true;
};

// Takes its argument by value because it sorts the copy, so the caller's order, which may be the
// order of rounds, stays as it was. No values give a Spread still marked empty; a single value
// becomes min, median and max alike.
Spread SpreadOf(std::vector<double> values) {
    Spread spread;
    if (values.empty()) return spread;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    spread.min = values.front();
    spread.max = values.back();
    // An even count takes the mean of the two middle values: for 1, 2, 4, 10 the indexes are 1 and
    // 2, and the median is (2 + 4) / 2 = 3. With the default three rounds it is simply the middle
    // value.
    spread.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.empty = false;
    return spread;
}

// One measure's value in every round it ran without error: counter `counter` of benchmark `name` with `args` on
// `threads` threads, by round.
class Results {
public:
    // Only a reference to the runs is kept, so the vector must outlive this object. In main both
    // are locals of the same block, and the reporter that owns the vector is declared first.
    Results(const std::vector<std::pair<int, Run>>& runs, int rounds) : runs_(runs), rounds_(rounds) {}

    // The key is the round, which lets two measures be paired by round even when one of them
    // failed in some. An empty map means that the benchmark was filtered out, failed in every
    // round or never set the counter; callers use that to skip a row or list it as not measured.
    std::map<int, double> Values(const std::string& name, const std::string& args, int threads,
                                 const char* counter) const {
        std::map<int, double> values;
        for (const auto& [round, run] : runs_) {
            // All of name, argument string and thread count must match exactly. The arguments are
            // compared as text, so callers build the same string that Google Benchmark does, such
            // as "65536", or "" for a benchmark without arguments.
            if (run.run_name.function_name != name || run.run_name.args != args || run.threads != threads ||
                run.error_occurred) {
                continue;
            }
            auto found = run.counters.find(counter);
            // A run without the counter leaves its round out rather than entering a zero, which
            // would pull the median down as if it had been measured.
            if (found != run.counters.end()) values[round] = found->second.value;
        }
        return values;
    }
    int Rounds() const { return rounds_; }

private:
    const std::vector<std::pair<int, Run>>& runs_;
    int rounds_;
};

// The ratio of two measures, round by round, over the rounds where both ran.
std::vector<double> RatiosByRound(const std::map<int, double>& a, const std::map<int, double>& b) {
    // Dividing within a round, and only then taking the median, compares figures measured close
    // together, so a drift of the machine between rounds largely cancels. For ours 90 and 120
    // against 100 and 100, the ratios are 0.9 and 1.2.
    std::vector<double> values;
    for (const auto& [round, value] : a) {
        auto other = b.find(round);
        // Besides rounds that only one side has, rounds where the divisor is zero are left out, so
        // no infinity reaches the spread.
        if (other != b.end() && other->second != 0) values.push_back(value / other->second);
    }
    return values;
}

// Drops the round numbers and keeps the values in round order. Two results of this may come from
// different rounds, so they serve for spreads and not for dividing index by index; RatiosByRound
// does that from the maps.
std::vector<double> Plain(const std::map<int, double>& values) {
    std::vector<double> plain;
    for (const auto& entry : values) plain.push_back(entry.second);
    return plain;
}

// A row of the summary: ours and the compared figure (medians over the rounds), and the ratio's spread.
struct Row {
    std::string measure;
    std::string unit;
    // The ratio is a spread of its own, taken over the per-round ratios, so its median need not
    // equal the median of ours divided by that of compared.
    Spread ours, compared, ratio;
    std::string comparedWith;  // what `compared` is
    std::string target;        // empty: for reference
    // Means something only when `target` is not empty; SummaryTable and WriteJson test the target
    // first and otherwise show a blank or null, not a miss.
    bool met = false;
    std::string note;
};

class Summary {
public:
    void Add(Row row) { rows_.push_back(std::move(row)); }
    // Keeps the label of a comparison that had no usable round, so that a filtered or failed
    // benchmark still shows up in the table and the JSON instead of vanishing.
    void Missing(const std::string& measure) { missing_.push_back(measure); }
    // Needs at least one row, so it is called only after RatioRow returned true. The reference
    // points into the vector and is no longer valid after the next Add.
    Row& LastRow() { return rows_.back(); }
    const std::vector<Row>& Rows() const { return rows_; }
    const std::vector<std::string>& MissingMeasures() const { return missing_; }

private:
    std::vector<Row> rows_;
    std::vector<std::string> missing_;
};

// A row whose ratio (ours over the compared figure, round by round) must stay within `limit` (at most when
// `atMost`, else at least), judged on the median.
bool RatioRow(Summary* summary, const std::string& measure, const std::string& unit, const std::vector<double>& ours,
              const std::vector<double>& compared, const std::vector<double>& ratio, const std::string& comparedWith,
              double limit, bool atMost, bool targeted = true) {
    // With no round to compare there is no row, only an entry among the missing measures. The
    // false result tells callers not to touch LastRow, which would be some other measure's row.
    if (ratio.empty()) {
        summary->Missing(measure);
        return false;
    }
    Row row;
    row.measure = measure;
    row.unit = unit;
    row.ours = SpreadOf(ours);
    row.compared = SpreadOf(compared);
    row.ratio = SpreadOf(ratio);
    row.comparedWith = comparedWith;
    // A row that is not targeted is for reference: its target stays empty and `limit` and `atMost`
    // have no effect, which is why such callers pass a limit of 0.
    if (targeted) {
        char target[48];
        snprintf(target, sizeof target, "ratio %s %.2f", atMost ? "<=" : ">=", limit);
        row.target = target;
        // For a limit of 1.15 with `atMost`, per-round ratios of 1.05, 1.10 and 1.30 have the
        // median 1.10 and meet the target, although one round is above it.
        row.met = atMost ? row.ratio.median <= limit : row.ratio.median >= limit;
    }
    summary->Add(row);
    return true;
}

// Pairs by index, so both vectors must hold the same rounds in the same order. Paired and Costs
// ensure that by adding to both vectors or to neither.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratio;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (b[i] != 0) ratio.push_back(a[i] / b[i]);
    }
    return ratio;
}

// Per round where both ran: both values times `scale`.
void Paired(const std::map<int, double>& a, const std::map<int, double>& b, double scale, std::vector<double>* valuesA,
            std::vector<double>* valuesB) {
    // Walks the first map in round order and appends to both outputs together, so index i is the
    // same round in each. The scale turns raw counters into the row's unit: 1e-6 for bytes/s to
    // MB/s, 1e3 for seconds to ms, 1 for no change.
    for (const auto& [round, value] : a) {
        auto other = b.find(round);
        if (other == b.end()) continue;
        valuesA->push_back(value * scale);
        valuesB->push_back(other->second * scale);
    }
}

// Per round: the cost (scale / rate) of both where both ran.
void Costs(const std::map<int, double>& a, const std::map<int, double>& b, double scale, std::vector<double>* costA,
           std::vector<double>* costB) {
    // Turns a rate into the time per call or event: with a scale of 1e9, 2,000,000 events a second
    // cost 1e9 / 2e6 = 500 ns each; with 1e6 the result is in microseconds. For several threads
    // this would be the whole group's time per event, so callers use it for one thread.
    for (const auto& [round, value] : a) {
        auto other = b.find(round);
        // A rate of zero has no finite cost, so such a round is dropped from both sides to keep
        // the vectors aligned.
        if (other == b.end() || value <= 0 || other->second <= 0) continue;
        costA->push_back(scale / value);
        costB->push_back(scale / other->second);
    }
}

std::string SizeLabel(long long size) {
    // From 1 GiB up, whole multiples print as GiB and anything else gets the one fixed label, as
    // the last of the index sizes is a byte short of 2 GiB. Below that the division rounds down:
    // 65536 becomes "64 KiB" and 64 stays "64 B".
    if (size >= (1LL << 30)) return size % (1LL << 30) == 0 ? std::to_string(size >> 30) + " GiB" : "2 GiB - 1";
    if (size >= (1LL << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= 1024) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

// The module after the machine was idle, beside the same round's openssl dgst -verify: on a virtual machine that
// hands free memory back to its host, what the buffer's memory costs when the host must back it again.
void CompareIndexAfterIdle(const Results& results, Summary* summary, const std::string& args,
                           const std::map<int, double>& peer) {
    // The idle size and seconds come from the constants that the label is built from, so a change
    // of either shows in the row's name. The leading spaces mark it as a detail of the row above
    // it.
    const std::string label = "  index file " + SizeLabel(kIndexAfterIdleSize) + " after " +
                              std::to_string(kIndexIdleSeconds) + " s idle";
    auto ours = results.Values("index/module_after_idle", args, 1, "bytes_per_second");
    std::vector<double> oursMBs, peerMBs;
    Paired(ours, peer, 1e-6, &oursMBs, &peerMBs);
    // `peer` is the same openssl throughput that CompareIndex used for this size. Neither row here
    // carries a target, so a slow run after idling is shown and never counted as missed.
    RatioRow(summary, label + ", throughput vs openssl dgst -verify", "MB/s", oursMBs, peerMBs,
             Ratios(oursMBs, peerMBs), "openssl dgst -verify", 0, false, false);
    std::vector<double> oursCpu, peerCpu;
    Paired(results.Values("index/module_after_idle", args, 1, "cpu_seconds"),
           results.Values("index/openssl_verify", args, 1, "cpu_seconds"), 1e3, &oursCpu, &peerCpu);
    RatioRow(summary, label + ", CPU time of all threads vs openssl dgst -verify", "ms", oursCpu, peerCpu,
             Ratios(oursCpu, peerCpu), "openssl dgst -verify", 0, true, false);
}

// For each file size, adds the throughput against openssl's verify, against the hash alone, the
// CPU time and the peak memory. The targets for throughput and CPU time apply at 1 GiB only; the
// memory target applies at every size. Throughput should be high, so its ratio is "at least", and
// CPU time low, so "at most".
void CompareIndex(const Results& results, Summary* summary) {
    for (long long size : kIndexSizes) {
        std::string args = std::to_string(size);
        auto ours = results.Values("index/module", args, 1, "bytes_per_second");
        auto peer = results.Values("index/openssl_verify", args, 1, "bytes_per_second");
        auto floor = results.Values("index/openssl_hash", args, 1, "bytes_per_second");
        std::vector<double> oursMBs, peerMBs;
        Paired(ours, peer, 1e-6, &oursMBs, &peerMBs);
        // Exactly 1 GiB is the size judged; the other sizes give the same rows for reference.
        bool targeted = size == (1LL << 30);
        RatioRow(summary, "index file " + SizeLabel(size) + ", throughput vs openssl dgst -verify", "MB/s", oursMBs,
                 peerMBs, Ratios(oursMBs, peerMBs), "openssl dgst -verify", 0.95, false, targeted);
        std::vector<double> floorMBs;
        for (double value : Plain(floor)) floorMBs.push_back(value / 1e6);
        // The ratio is formed from the maps, since the two vectors may cover different rounds:
        // ours holds those shared with openssl's verify, the floor all of its own.
        RatioRow(summary, "  index file " + SizeLabel(size) + ", vs the hash alone (openssl dgst -sha256)", "MB/s",
                 oursMBs, floorMBs, RatiosByRound(ours, floor), "openssl dgst -sha256", 0, false, false);
        if (targeted) {
            // The limit is measured once per round and takes no file size, hence the empty
            // argument string. It is compared at the judged size alone.
            auto limit = results.Values("index/sha256_limit", "", 1, "limit_bytes_per_second");
            std::vector<double> oursAtLimit, limitMBs;
            Paired(ours, limit, 1e-6, &oursAtLimit, &limitMBs);
            RatioRow(summary, "  index file " + SizeLabel(size) + ", vs SHA-256 on one core (openssl speed -evp sha256, "
                     "16 KiB blocks)", "MB/s", oursAtLimit, limitMBs, Ratios(oursAtLimit, limitMBs),
                     "SHA-256's limit", 0, false, false);
        }
        std::vector<double> oursCpu, peerCpu;
        // CPU time is compared apart from throughput because work spread over several threads can
        // finish sooner and still cost more; a module 5% faster using 1.5 times the CPU would meet
        // the first target and miss this one of 1.3.
        Paired(results.Values("index/module", args, 1, "cpu_seconds"),
               results.Values("index/openssl_verify", args, 1, "cpu_seconds"), 1e3, &oursCpu, &peerCpu);
        RatioRow(summary, "  index file " + SizeLabel(size) + ", CPU time of all threads vs openssl dgst -verify", "ms",
                 oursCpu, peerCpu, Ratios(oursCpu, peerCpu), "openssl dgst -verify", 1.3, true, targeted);
        if (size == kIndexAfterIdleSize) CompareIndexAfterIdle(results, summary, args, peer);
        auto peak = results.Values("index/module", args, 1, "peak_rss_bytes");
        // The memory row is the last step for a size, so skipping the rest of the loop body loses
        // nothing else. Unlike RatioRow, it leaves no entry among the missing measures.
        if (peak.empty()) continue;
        Row memory;
        memory.measure = "index file " + SizeLabel(size) + ", peak memory over the file's size";
        memory.unit = "MiB";
        std::vector<double> over;
        // The file's size is taken off the peak, leaving what the process needs beyond it: a peak
        // of 1034 MiB for a 1024 MiB file gives 10, within the allowance of 16.
        for (double value : Plain(peak)) over.push_back((value - static_cast<double>(size)) / kMiB);
        memory.ours = SpreadOf(over);
        memory.compared = SpreadOf({16});
        // The ratio columns show the same MiB over the file's size as `ours`, not a quotient, and
        // the target is worded in MiB to match.
        memory.ratio = SpreadOf(over);
        memory.comparedWith = "the allowance";
        memory.target = "<= file + 16 MiB";
        memory.met = memory.ours.median <= 16;
        auto opensslPeak = results.Values("index/openssl_verify", args, 1, "peak_rss_bytes");
        if (!opensslPeak.empty()) {
            char note[64];
            snprintf(note, sizeof note, "openssl dgst -verify: %.1f MiB", SpreadOf(Plain(opensslPeak)).median / kMiB);
            memory.note = note;
        }
        summary->Add(memory);
    }
}

void CompareSignatures(const Results& results, Summary* summary, int cores) {
    // The benchmarks are looked up at one thread and at one per core, so `cores` must be the count
    // they were registered with; any other number finds no run and the rows end up as missing.
    for (int threads : {1, cores}) {
        auto ours = results.Values("sig/module", "", threads, "items_per_second");
        auto peer = results.Values("sig/openssl", "", threads, "items_per_second");
        std::vector<double> oursRate, peerRate;
        Paired(ours, peer, 1, &oursRate, &peerRate);
        std::string sides = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        RatioRow(summary, "signature verification, " + sides + ", vs EVP with the key loaded", "calls/s", oursRate,
                 peerRate, Ratios(oursRate, peerRate), "EVP_PKEY_verify", 0, false, false);
        // This floor does less per call than the peer above, as its key and context are ready
        // before timing, so it is the row that carries the target. It is paired anew, because its
        // rounds may differ from those of the first peer.
        auto floor = results.Values("sig/openssl_reused", "", threads, "items_per_second");
        std::vector<double> oursRate2, floorRate;
        Paired(ours, floor, 1, &oursRate2, &floorRate);
        RatioRow(summary, "  signature verification, " + sides + ", vs EVP with the key and its context set up",
                 "calls/s", oursRate2, floorRate, Ratios(oursRate2, floorRate), "EVP_PKEY_verify, context reused",
                 threads == 1 ? 0.95 : 0.85, false);
    }
}

// At one thread the rates are turned into round-trip times, as a lone caller makes one call after
// another. With more threads the calls per second are compared instead, which also reverses the
// direction of the target.
void CompareRpc(const Results& results, Summary* summary) {
    for (int size : kRpcSizes) {
        std::string args = std::to_string(size);
        auto ours = results.Values("rpc/module", args, 1, "items_per_second");
        auto grpc = results.Values("rpc/grpc", args, 1, "items_per_second");
        auto raw = results.Values("rpc/raw_socket", args, 1, "items_per_second");
        std::vector<double> oursUs, rawUs, oursUs2, grpcUs;
        Costs(ours, raw, 1e6, &oursUs, &rawUs);
        Costs(ours, grpc, 1e6, &oursUs2, &grpcUs);
        // The allowance over the raw echo is 15% at 64 bytes and 20% at the other size. If the
        // echo takes 20 us at 64 bytes, ours may take 23 us.
        RatioRow(summary, "RPC " + SizeLabel(size) + " round trip, 1 thread, vs the raw socket echo", "us", oursUs,
                 rawUs, Ratios(oursUs, rawUs), "raw socket echo", size == 64 ? 1.15 : 1.2, true);
        // The ratio is turned round, gRPC's time over ours, so larger is better and the target is
        // "at least 1.5": 30 us against ours of 20 us just meets it. The ours and compared columns
        // still show the two times the usual way.
        RatioRow(summary, "RPC " + SizeLabel(size) + " round trip, 1 thread, gRPC's time over ours", "us", oursUs2,
                 grpcUs, Ratios(grpcUs, oursUs2), "gRPC unary", 1.5, false);
    }
    for (int threads : kRpcThreads) {
        // One thread is already covered by the round-trip rows above.
        if (threads == 1) continue;
        std::string args = std::to_string(64 * 1024);
        auto ours = results.Values("rpc/module", args, threads, "items_per_second");
        auto raw = results.Values("rpc/raw_socket", args, threads, "items_per_second");
        // Only four threads are judged, at 80% of the echo's rate; the other thread counts are
        // there to show how both sides scale.
        RatioRow(summary, "RPC 64 KiB, " + std::to_string(threads) + " threads, calls/s vs the raw socket echo's",
                 "calls/s", Plain(ours), Plain(raw), RatiosByRound(ours, raw), "raw socket echo", 0.8, false,
                 threads == 4);
    }
}

// The number of rounds in which a session lost or missed an event, and the largest loss.
std::string DeliveryNote(const Results& results, const std::string& name, const std::string& args, int threads,
                         int* roundsWithLoss) {
    auto delivered = results.Values(name, args, threads, "delivered");
    auto lost = results.Values(name, args, threads, "lost");
    auto missing = results.Values(name, args, threads, "missing");
    *roundsWithLoss = 0;
    // The -1 means "no round seen yet", so that the first delivered count is taken as it is rather
    // than being compared with a zero that would always win.
    double worstLost = 0, worstMissing = 0, leastDelivered = -1;
    for (const auto& [round, value] : delivered) {
        // A counter that a round lacks counts as zero. Lost and missing are added for the test, so
        // a round with either one counts once: lost 0 and missing 3 makes it a round with a loss.
        double l = lost.count(round) ? lost.at(round) : 0, m = missing.count(round) ? missing.at(round) : 0;
        if (l + m > 0) ++*roundsWithLoss;
        worstLost = std::max(worstLost, l);
        worstMissing = std::max(worstMissing, m);
        leastDelivered = leastDelivered < 0 ? value : std::min(leastDelivered, value);
    }
    char note[160];
    // The three figures are each the worst over the rounds and may come from different ones, so
    // they need not add up to the number written in a single round.
    snprintf(note, sizeof note, "delivered >= %.0f, lost <= %.0f, missing <= %.0f a round; rounds with a loss: %d",
             leastDelivered, worstLost, worstMissing, *roundsWithLoss);
    return note;
}

// A row whose median must be at most `limit`, the ratio being to the limit.
Row AtMostRow(const std::string& measure, const std::string& unit, const std::vector<double>& values, double limit,
              const std::string& target) {
    Row row;
    row.measure = measure;
    row.unit = unit;
    row.ours = SpreadOf(values);
    row.compared = SpreadOf({limit});
    // Each value is divided by the same limit, so 1.00 is exactly on target: 450 ns against 600 ns
    // shows as 0.75. The verdict below uses the median of the values themselves.
    row.ratio = SpreadOf(Ratios(values, std::vector<double>(values.size(), limit)));
    row.comparedWith = "the target";
    row.target = target;
    row.met = row.ours.median <= limit;
    return row;
}

// Events written on a schedule: delivered of written, met when at least `least` of them arrived in every round and
// the writer kept to at least `leastAchieved` of the rate (a writer slower than the rate never tests the reader).
void PacedRow(const Results& results, const char* name, const std::string& args, const std::string& measure,
              double least, double leastAchieved, const char* target, Summary* summary) {
    // The writer is always a single thread here, so the thread count is fixed at 1 and `args`
    // carries the rate and whatever else the benchmark takes.
    auto written = results.Values(name, args, 1, "written");
    auto delivered = results.Values(name, args, 1, "delivered");
    auto lost = results.Values(name, args, 1, "lost");
    auto achieved = results.Values(name, args, 1, "achieved_per_second");
    if (written.empty()) {
        summary->Missing(name);
        return;
    }
    Row paced;
    paced.measure = measure + ": delivered of written";
    paced.unit = "events";
    paced.ours = SpreadOf(Plain(delivered));
    paced.compared = SpreadOf(Plain(written));
    paced.ratio = SpreadOf(RatiosByRound(delivered, written));
    paced.comparedWith = "written";
    paced.target = target;
    // This judges the worst round and not the median, for delivery and for the writer's rate
    // alike. With `least` at 0.999, rounds of 1, 1 and 0.998 miss the target, although the median
    // is 1.
    paced.met = paced.ratio.min >= least && SpreadOf(Plain(achieved)).min >= leastAchieved;
    char note[128];
    snprintf(note, sizeof note, "achieved %.0f/s (median), lost <= %.0f", SpreadOf(Plain(achieved)).median,
             SpreadOf(Plain(lost)).max);
    paced.note = note;
    auto hogs = results.Values(name, args, 1, "hogs");
    // Only the benchmark that runs spinning threads sets this counter, so the plain paced row has
    // no such ending in its note.
    if (!hogs.empty()) paced.note += ", " + std::to_string(static_cast<int>(SpreadOf(Plain(hogs)).max)) + " busy threads";
    summary->Add(paced);
}

void CompareTrace(const Results& results, Summary* summary) {
    // With a session, ours and LTTng count only what a session received: a lost event is a miss.
    auto cost = [&](const char* name, int sessions, int writers) {
        bool delivered = sessions > 0 && strcmp(name, "trace/pipe") != 0;
        return results.Values(name, std::to_string(sessions), writers,
                              delivered ? "delivered_per_second" : "items_per_second");
    };
    {
        auto ours = cost("trace/module", 0, 1), lttng = cost("trace/lttng", 0, 1);
        std::vector<double> a, b;
        Costs(ours, lttng, 1e9, &a, &b);
        // The absolute target of 60 ns is added only when the comparison had a usable round, since
        // `a` holds just the rounds shared with LTTng-UST.
        if (RatioRow(summary, "TraceOutput, no session, 1 writer, vs an LTTng-UST tracepoint", "ns", a, b, Ratios(a, b),
                     "LTTng-UST, no session", 0, true, false)) {
            summary->Add(AtMostRow("TraceOutput, no session, 1 writer", "ns", a, 60, "<= 60 ns"));
        }
    }
    for (int sessions : {1, 3}) {
        // LTTng-UST and the pipe are paired with ours separately, so a failure of one in some
        // round does not take that round away from the other comparison.
        auto ours = cost("trace/module", sessions, 1), lttng = cost("trace/lttng", sessions, 1),
             pipe = cost("trace/pipe", sessions, 1);
        std::vector<double> a, b, c, d;
        Costs(ours, lttng, 1e9, &a, &b);
        Costs(ours, pipe, 1e9, &c, &d);
        std::string label = std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
        int roundsWithLoss = 0;
        std::string note = DeliveryNote(results, "trace/module", std::to_string(sessions), 1, &roundsWithLoss);
        if (!a.empty() && sessions == 1) {
            Row row = AtMostRow("TraceOutput, " + label + ", 1 writer, every event delivered", "ns", a, 600,
                                "<= 600 ns, 0 lost");
            // Speed alone is not enough: a median of 500 ns still misses the target if a single
            // round lost or missed an event.
            row.met = row.met && roundsWithLoss == 0;
            row.note = note;
            summary->Add(row);
        }
        if (RatioRow(summary, "  TraceOutput, " + label + ", 1 writer, vs LTTng-UST", "ns", a, b, Ratios(a, b),
                     "LTTng-UST", 1, true, sessions == 1)) {
            auto lttngLost = results.Values("trace/lttng", std::to_string(sessions), 1, "lost");
            Spread discarded = SpreadOf(Plain(lttngLost));
            // Only valid because RatioRow has just returned true, so the last row is the one it
            // added. The note is set here since RatioRow itself takes none.
            Row& row = summary->LastRow();
            // A negative count marks a round in which the discards could not be read. The minimum
            // reveals it even if other rounds read well, and then no upper bound is claimed.
            row.note = (discarded.min < 0 ? std::string("LTTng's discard count unreadable in a round")
                                          : "LTTng discarded <= " + std::to_string(static_cast<long long>(discarded.max)) +
                                                " a round") +
                       (sessions == 1 ? "" : "; ours: " + note);
        }
        RatioRow(summary, "  TraceOutput, " + label + ", 1 writer, vs write(2) to a pipe per session", "ns", c, d,
                 Ratios(c, d), "pipe write(2)", 0, true, false);
    }
    {
        auto one = cost("trace/module", 1, 1), three = cost("trace/module", 3, 1);
        std::vector<double> a, b;
        // The cost with three sessions is the numerator: 500 ns with one and 600 ns with three
        // gives 1.2, within the limit of 1.3. LTTng-UST gets the same ratio below, without a
        // target, as a yardstick.
        Costs(three, one, 1e9, &a, &b);
        RatioRow(summary, "TraceOutput, 3 sessions' cost over 1 session's", "ns", a, b, Ratios(a, b), "1 session", 1.3,
                 true);
        auto lttngOne = cost("trace/lttng", 1, 1), lttngThree = cost("trace/lttng", 3, 1);
        std::vector<double> c, d;
        Costs(lttngThree, lttngOne, 1e9, &c, &d);
        RatioRow(summary, "  LTTng-UST, 3 sessions' cost over 1 session's", "ns", c, d, Ratios(c, d), "1 session", 0,
                 true, false);
    }
    for (const char* name : {"trace/module", "trace/lttng", "trace/pipe"}) {
        // Total events per second of 16 writers over those of one, so 1 means that adding writers
        // neither helps nor hurts. The module must keep at least 0.45: 2,000,000 a second alone
        // allows a drop to 900,000 in total.
        auto sixteen = cost(name, 1, 16), one = cost(name, 1, 1);
        bool module = strcmp(name, "trace/module") == 0;
        std::string who = module ? "TraceOutput" : strcmp(name, "trace/lttng") == 0 ? "  LTTng-UST" : "  pipe write(2)";
        RatioRow(summary, who + ", 1 session, 16 writers' events/s over 1 writer's", "events/s", Plain(sixteen),
                 Plain(one), RatiosByRound(sixteen, one), "1 writer", 0.45, false, module);
    }
    for (int sessions : {1, 3}) {
        int roundsWithLoss = 0;
        std::string note = DeliveryNote(results, "trace/module", std::to_string(sessions), 16, &roundsWithLoss);
        // Checked after the note is built, as DeliveryNote copes with no rounds; the text it made
        // is then simply dropped along with the row.
        if (results.Values("trace/module", std::to_string(sessions), 16, "delivered").empty()) continue;
        Row row;
        row.measure = "  TraceOutput, " + std::to_string(sessions) + " session(s), 16 writers: delivery";
        row.unit = "events";
        row.ours = SpreadOf(Plain(results.Values("trace/module", std::to_string(sessions), 16, "delivered")));
        // The compared column holds the lost events here, and the ratio stays empty and prints as
        // a dash. With no target either, the row informs and is not judged.
        row.compared = SpreadOf(Plain(results.Values("trace/module", std::to_string(sessions), 16, "lost")));
        row.comparedWith = "lost";
        row.note = note;
        summary->Add(row);
    }
    // A least share of 1.0 means that every written event must arrive in every round, and the
    // writer must have kept to 990,000 a second or more, or the row counts as missed.
    PacedRow(results, "trace/paced", "1000000", "TraceOutput paced at 1,000,000 a second for 1 s, 1 session", 1.0,
             0.99e6, "0 lost", summary);
    // The writer shares its processor with a spinning thread too, and may lose the last time slice of the second.
    const std::string busyBuffer = std::to_string(kBusyCoresBufferBytes);
    // Google Benchmark joins several arguments with a slash, so the rate and the buffer size must
    // be put together the same way for the lookup to match. The label names the buffer only when
    // it differs from the platform layer's default size.
    PacedRow(results, "trace/paced_busy", "1000000/" + busyBuffer,
             "TraceOutput paced at 1,000,000 a second for 1 s, 1 session" +
                 (kBusyCoresBufferBytes == static_cast<long long>(pal::kDefaultTraceBufferBytes)
                      ? std::string()
                      : " with a " + std::to_string(kBusyCoresBufferBytes >> 20) + " MiB buffer") +
                 ", with every core busy",
             0.999, 0.95e6, ">= 99.9% delivered", summary);
}

std::string Number(double value) {
    char text[64];
    // Large and very small values switch to four significant digits, as two decimals would be
    // unwieldy or read 0.00: 123456 becomes 1.235e+05 and 0.00123 stays 0.00123. An exact zero is
    // kept out of that branch and prints as 0.00.
    if (value != 0 && (std::abs(value) >= 1e5 || std::abs(value) < 0.01)) snprintf(text, sizeof text, "%.4g", value);
    else snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string SpreadText(const Spread& spread) {
    if (spread.empty) return "-";
    return Number(spread.min) + " / " + Number(spread.median) + " / " + Number(spread.max);
}

// The summary as a Markdown table, for the console and the README alike.
std::string SummaryTable(const Summary& summary, int cores, int rounds) {
    // Rows are written in the order the Compare functions added them, which the indented detail
    // rows rely on to stand under their main row. Texts go in unescaped, so a measure or note must
    // not contain a vertical bar or a line break.
    std::ostringstream table;
    table << "| measure | unit | ours (median) | compared with | its median | ratio min / median / max | target |  |\n"
          << "|---|---|---|---|---|---|---|---|\n";
    for (const Row& row : summary.Rows()) {
        table << "| " << row.measure << (row.note.empty() ? "" : " (" + row.note + ")") << " | " << row.unit << " | "
              << (row.ours.empty ? "-" : Number(row.ours.median)) << " | " << row.comparedWith << " | "
              << (row.compared.empty ? "-" : Number(row.compared.median)) << " | " << SpreadText(row.ratio) << " | "
              << (row.target.empty() ? "-" : row.target) << " | "
              << (row.target.empty() ? "" : row.met ? "met" : "MISSED") << " |\n";
    }
    if (!summary.MissingMeasures().empty()) {
        table << "\nnot measured (not selected, or failed above):";
        const char* separator = " ";
        for (const std::string& missing : summary.MissingMeasures()) {
            table << separator << missing;
            separator = "; ";
        }
        table << "\n";
    }
    table << "\n" << cores << " cores, " << rounds << " interleaved rounds.\n";
    return table.str();
}

std::string JsonNumber(double value) {
    // JSON has no way to write infinity or NaN, and printing them would make the whole file
    // unreadable to a parser, so they become null.
    if (!std::isfinite(value)) return "null";
    char text[64];
    // Seventeen significant digits are enough to read back exactly the same double, so ratios can
    // be worked out again from the file without rounding loss.
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string JsonSpread(const Spread& spread) {
    if (spread.empty) return "null";
    return "{\"min\": " + JsonNumber(spread.min) + ", \"median\": " + JsonNumber(spread.median) +
           ", \"max\": " + JsonNumber(spread.max) + "}";
}

// A chart of the scaling rows: each series one benchmark over its x values, min, median and max of a rate.
struct Series {
    std::string title;
    std::string name;
    // The x value is only for drawing; the args string and the thread count at the same index are
    // what find the run. For thread charts x and the thread count are the same number, while for
    // file sizes the args change and the threads stay at 1.
    std::vector<std::pair<double, std::string>> points;  // x, and the args of the run at that x
    std::vector<int> threads;                            // threads of the run at each point
    const char* counter;
    double scale;
};

struct Chart {
    std::string file, title, xLabel, yLabel;
    std::vector<Series> series;
};

// Describes which runs make up each chart without touching any result; ChartsJson looks the values
// up later. The names, argument strings and counters must match the registered benchmarks, as a
// mismatch gives a series with no points and no error.
std::vector<Chart> ScalingCharts() {
    std::vector<Chart> charts;
    auto overThreads = [](const std::string& title, const std::string& name, const std::string& args,
                          const int* values, size_t count, const char* counter, double scale) {
        Series series{title, name, {}, {}, counter, scale};
        // Points and threads are filled side by side and must stay the same length, since
        // ChartsJson uses one index for both.
        for (size_t i = 0; i < count; ++i) {
            series.points.push_back({static_cast<double>(values[i]), args});
            series.threads.push_back(values[i]);
        }
        return series;
    };
    const size_t rpcCount = sizeof kRpcThreads / sizeof kRpcThreads[0];
    for (int size : kRpcSizes) {
        std::string args = std::to_string(size);
        charts.push_back({std::string("rpc-") + (size == 64 ? "64B" : "64KiB") + ".svg", "RPC round trips, " + SizeLabel(size),
                          "client threads", "calls/s",
                          {overThreads("ours (RpcAgentRequestFunc)", "rpc/module", args, kRpcThreads, rpcCount,
                                       "items_per_second", 1),
                           overThreads("gRPC unary, Unix socket", "rpc/grpc", args, kRpcThreads, rpcCount,
                                       "items_per_second", 1),
                           overThreads("floor: raw Unix-socket echo", "rpc/raw_socket", args, kRpcThreads, rpcCount,
                                       "items_per_second", 1)}});
    }
    const size_t writerCount = sizeof kTraceWriters / sizeof kTraceWriters[0];
    for (int sessions : kTraceSessions) {
        std::string args = std::to_string(sessions);
        std::string label = sessions == 0 ? "no session" : args + (sessions == 1 ? " session" : " sessions");
        Chart chart{"trace-" + args + "-sessions.svg", "trace events, " + label, "writer threads", "events/s", {}};
        // As in CompareTrace, once there is a session the curves of ours and LTTng-UST show events
        // that arrived; without one they show calls made, and the title says which.
        chart.series.push_back(overThreads(sessions == 0 ? "ours (TraceOutput)" : "ours (TraceOutput), delivered",
                                           "trace/module", args, kTraceWriters, writerCount,
                                           sessions == 0 ? "items_per_second" : "delivered_per_second", 1));
        chart.series.push_back(overThreads(sessions == 0 ? "LTTng-UST tracepoint" : "LTTng-UST tracepoint, delivered",
                                           "trace/lttng", args, kTraceWriters, writerCount,
                                           sessions == 0 ? "items_per_second" : "delivered_per_second", 1));
        // The pipe floor writes once per session, so with no session there is nothing for it to
        // measure and the chart has two series.
        if (sessions > 0) {
            chart.series.push_back(overThreads("floor: write(2) to a pipe per session", "trace/pipe", args,
                                               kTraceWriters, writerCount, "items_per_second", 1));
        }
        charts.push_back(chart);
    }
    Chart index{"index.svg", "index file verification", "file size (MiB)", "MB/s", {}};
    for (auto [title, name] : {std::pair{"ours (KELMIndexFileVerification)", "index/module"},
                               std::pair{"openssl dgst -verify", "index/openssl_verify"},
                               std::pair{"floor: openssl dgst -sha256", "index/openssl_hash"}}) {
        Series series{title, name, {}, {}, "bytes_per_second", 1e-6};
        for (long long size : kIndexSizes) {
            // The x axis is in MiB while the args hold the bytes: the 1 GiB file is drawn at 1024
            // and looked up as "1073741824". The series' scale of 1e-6 turns its bytes per second
            // into MB/s.
            series.points.push_back({static_cast<double>(size) / kMiB, std::to_string(size)});
            series.threads.push_back(1);
        }
        index.series.push_back(series);
    }
    charts.push_back(index);
    return charts;
}

// Returns the inside of a JSON array without its brackets, which WriteJson puts around it. Every
// separator is written before an element rather than after it, so no comma is left hanging at the
// end of a list.
std::string ChartsJson(const Results& results) {
    std::ostringstream json;
    const char* chartSeparator = "\n";
    for (const Chart& chart : ScalingCharts()) {
        json << chartSeparator << "    {\"file\": " << JsonQuoted(chart.file) << ", \"title\": " << JsonQuoted(chart.title)
             << ", \"x\": " << JsonQuoted(chart.xLabel) << ", \"y\": " << JsonQuoted(chart.yLabel) << ", \"series\": [";
        const char* seriesSeparator = "";
        for (const Series& series : chart.series) {
            json << seriesSeparator << "\n      {\"title\": " << JsonQuoted(series.title) << ", \"points\": [";
            const char* pointSeparator = "";
            for (size_t i = 0; i < series.points.size(); ++i) {
                std::vector<double> values;
                for (const auto& entry :
                     results.Values(series.name, series.points[i].second, series.threads[i], series.counter)) {
                    values.push_back(entry.second * series.scale);
                }
                Spread spread = SpreadOf(values);
                // A point without a value in any round is left out instead of being written as
                // null, so a chart of a filtered run may have fewer points or an empty list. The
                // separator is set only after a point was written, so a skipped first point leaves
                // no stray comma.
                if (spread.empty) continue;
                // Each point is an array of four numbers in a fixed order: x, then min, median and
                // max over the rounds, already in the chart's unit.
                json << pointSeparator << "[" << JsonNumber(series.points[i].first) << ", " << JsonNumber(spread.min)
                     << ", " << JsonNumber(spread.median) << ", " << JsonNumber(spread.max) << "]";
                pointSeparator = ", ";
            }
            json << "]}";
            seriesSeparator = ",";
        }
        json << "]}";
        chartSeparator = ",\n";
    }
    return json.str();
}

// Writes the judged rows, the missing measures, the charts and every single run of every round, so
// the summary can be checked against its raw data. Returns false when the file could not be opened
// or written.
bool WriteJson(const std::string& path, const Summary& summary, const Results& results,
               const std::vector<std::pair<int, Run>>& runs, int cores) {
    std::ostringstream json;
    json << "{\n  \"cores\": " << cores << ",\n  \"rounds\": " << results.Rounds() << ",\n  \"rows\": [";
    const char* separator = "\n";
    for (const Row& row : summary.Rows()) {
        json << separator << "    {\"measure\": " << JsonQuoted(row.measure) << ", \"unit\": " << JsonQuoted(row.unit)
             << ", \"ours\": " << JsonSpread(row.ours) << ", \"compared_with\": " << JsonQuoted(row.comparedWith)
             << ", \"compared\": " << JsonSpread(row.compared) << ", \"ratio\": " << JsonSpread(row.ratio)
             << ", \"target\": " << (row.target.empty() ? "null" : JsonQuoted(row.target))
             << ", \"met\": " << (row.target.empty() ? "null" : row.met ? "true" : "false")
             << ", \"note\": " << JsonQuoted(row.note) << "}";
        separator = ",\n";
    }
    json << "\n  ],\n  \"not_measured\": [";
    separator = "";
    for (const std::string& missing : summary.MissingMeasures()) {
        json << separator << JsonQuoted(missing);
        separator = ", ";
    }
    json << "],\n  \"charts\": [" << ChartsJson(results) << "\n  ],\n  \"benchmarks\": [";
    separator = "\n";
    for (const auto& [round, run] : runs) {
        json << separator << "    {\"round\": " << round << ", \"name\": " << JsonQuoted(run.benchmark_name())
             << ", \"threads\": " << run.threads << ", \"iterations\": " << run.iterations
             << ", \"real_time\": " << JsonNumber(run.GetAdjustedRealTime())
             << ", \"time_unit\": " << JsonQuoted(benchmark::GetTimeUnitString(run.time_unit));
        if (!run.report_label.empty()) json << ", \"label\": " << JsonQuoted(run.report_label);
        if (run.error_occurred) json << ", \"error\": " << JsonQuoted(run.error_message);
        // The counters become keys of the run's own object, beside fixed ones such as "round" and
        // "threads", so a benchmark must not give a counter one of those names.
        for (const auto& counter : run.counters) json << ", " << JsonQuoted(counter.first) << ": " << JsonNumber(counter.second.value);
        json << "}";
        separator = ",\n";
    }
    json << "\n  ]\n}\n";
    // The whole text is built in memory first, and an older results file is emptied only now, when
    // everything is ready to be written.
    std::ofstream out(path, std::ios::trunc);
    out << json.str();
    // A failed open or write leaves the stream in a failed state, and the flush brings out errors
    // that buffering would hide until the destructor, where nobody could see them.
    return static_cast<bool>(out.flush());
}

}  // namespace

// Control runs in a fixed order: own options, Google Benchmark's options, the context,
// registration, the rounds, the summary and JSON, then the teardown. Bad options return before
// anything is set up; every later failure sets the status and goes on to the teardown, so no
// return may be added between the two.
int main(int argc, char** argv) {
    std::string resultsPath = "results.json";
    int rounds = 3;
    // Google Benchmark expects the program's name in the first place, as in a normal argv. Options
    // not handled here are added after it, in their original order.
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
            // The separate form takes the next argument and moves `i` past it, so the file name is
            // not also read as an option; the check above made sure there is one.
            resultsPath = argument == "--results" ? argv[++i] : argument.substr(strlen("--results="));
        } else if (argument == "--rounds" || argument.rfind("--rounds=", 0) == 0) {
            // A missing value becomes an empty string and so fails the same check as a malformed
            // one. The 9 is the length of "--rounds=".
            std::string value = argument == "--rounds" ? (i + 1 < argc ? argv[++i] : "") : argument.substr(9);
            char* end = nullptr;
            long parsed = strtol(value.c_str(), &end, 10);
            // The end pointer must have reached the end of the text, so "3x" is refused and not
            // read as 3. A number too large for a long comes back as the largest or smallest long,
            // which the range check refuses as well.
            if (value.empty() || *end != '\0' || parsed < 1 || parsed > 100) {
                fprintf(stderr, "agent-bench: --rounds needs a number from 1 to 100\n");
                return 2;
            }
            rounds = static_cast<int>(parsed);
        } else {
            passOn.push_back(argv[i]);
        }
    }
    int passOnCount = static_cast<int>(passOn.size());
    // Initialize takes out the options it knows and lowers the count to match, so whatever is
    // still there besides the program's name is unknown to both parsers and ends the program with
    // status 2.
    benchmark::Initialize(&passOnCount, passOn.data());
    if (benchmark::ReportUnrecognizedArguments(passOnCount, passOn.data())) return 2;

    std::string error;
    bool ready = SetUpContext(&error);
    int cores = static_cast<int>(Context().cores);
    printf("agent-bench: %d cores; %d rounds; module %s\n", cores, rounds, AGENT_MODULE_PATH);
    printf("signature sides, per call: module: %s; OpenSSL: %s; OpenSSL, context reused: %s\n", kModuleWork,
           kOpensslWork, kOpensslReusedWork);
    // Output to a file or pipe is buffered, so this puts the header out before the long run starts
    // and ahead of any message on standard error.
    fflush(stdout);
    if (ready) {
        RegisterIndexBenchmarks();
        // Of the four registrations, this is the one that reports failure; it replaces `ready`, so
        // if it fails no benchmark is run at all and its message is printed below.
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
        // Running the full selection once per pass, instead of letting the library repeat each
        // benchmark in a row, is what interleaves the measures: a slow spell of the machine then
        // falls on ours and its peers alike.
        for (reporter.round = 1; reporter.round <= rounds; ++reporter.round) {
            printf("\n== round %d of %d\n", reporter.round, rounds);
            fflush(stdout);
            benchmark::RunSpecifiedBenchmarks(&reporter);
        }
        Results results(reporter.collected, rounds);
        Summary summary;
        CompareIndex(results, &summary);
        CompareSignatures(results, &summary, cores);
        CompareRpc(results, &summary);
        CompareTrace(results, &summary);
        printf("\n== Summary: medians over the rounds; ratio min / median / max\n\n%s",
               SummaryTable(summary, cores, rounds).c_str());
        if (!WriteJson(resultsPath, summary, results, reporter.collected, cores)) {
            fprintf(stderr, "agent-bench: cannot write %s\n", resultsPath.c_str());
            // The summary has already been printed by now, so an unwritable path costs the JSON
            // and the exit status but not the figures on the console.
            status = 1;
        } else {
            printf("results: %s\n", resultsPath.c_str());
        }
        for (const auto& entry : reporter.collected) {
            // Only failed runs change the status; a missed target leaves it at 0, as the usage
            // text promises.
            if (entry.second.error_occurred) status = 1;
        }
    }
    // Reached after a failed setup as well as after a full run, so each of these calls must cope
    // with fixtures that were never started. The context goes after the fixtures, not before them.
    StopTraceFixtures();
    StopRpcFixtures();
    RemoveIndexFiles();
    TearDownContext();
    benchmark::Shutdown();
    return status;
}
