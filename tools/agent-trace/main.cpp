// agent-trace: the trace consumer. Enables providers by name or GUID and prints their events live, as text or JSON.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChromeTrace.h"
#include "CommandLine.h"
#include "Escaping.h"
#include "TraceRecording.h"
#include "pal/host/tracelogging.h"
#include "pal/host/tracesession.h"

namespace {

constexpr UCHAR kDefaultLevel = 4;  // information

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

const char kDescription[] =
    "Enables event-trace providers in a trace session and prints their events as they arrive, one line per\n"
    "event, until interrupted (SIGINT, SIGTERM) or a limit below is reached; or, with --read, prints the events\n"
    "of a recording. Where a provider dropped events because the session's buffer was full, a line\n"
    "\"lost events: N\" (JSON: {\"lostEvents\":N}) stands in the stream where they were dropped: before that\n"
    "provider's next event, or last when none followed. At the end \"lost events: N\" on standard error gives\n"
    "the total.";

const char kFooter[] =
    "A provider given by GUID (braces optional) is used as is; anything else is a provider name, enabled by the\n"
    "GUID that TraceLogging and EventSource tools derive from it. Levels: 1 critical, 2 error, 3 warning,\n"
    "4 information, 5 verbose. Session names take letters, digits, '.', '_' and '-'.\n"
    "--write records the events as they arrive (and still prints them); --read prints such a recording through\n"
    "the same printers and filters, --provider then selecting providers. --chrome-trace writes a JSON file that\n"
    "Perfetto's and Chromium's trace viewers (ui.perfetto.dev, chrome://tracing) open as a timeline, with a\n"
    "track per process and thread.\n"
    "\n"
    "Text lines read: TIME PROVIDER EVENT id=ID level=LEVEL pid=PID tid=TID uid=UID FIELD=VALUE...\n"
    "JSON lines carry time, provider, providerGuid, event, id, level, pid, tid, uid and fields.\n"
    "The uid is the writer's user as the session saw its connection, and the pid is checked against it: a\n"
    "provider that names another process is refused. Where no session saw the writer (a recording of an\n"
    "older agent-trace) the uid reads ? (JSON: null).\n"
    "Filters (--pid, --event-id, --match) combine: an event must pass each one given.\n"
    "\n"
    "Environment: PAL_TRACE_SESSIONS_DIR, the directory where sessions and providers meet.\n"
    "When the reader of standard output goes away, agent-trace ends as a closed pipe ends any program.";

struct Options {
    struct Provider {
        std::string label;  // as given
        GUID guid{};
        bool byName = false;
    };
    std::vector<Provider> providers;
    UCHAR level = kDefaultLevel;
    ULONGLONG keywords = 0;
    bool json = false;
    std::string session;
    unsigned long long count = 0;  // 0: no limit
    double timeoutSeconds = 0;     // 0: no limit
    std::set<uint32_t> processIds;
    std::set<unsigned> eventIds;
    std::string match;
    std::string writePath;
    std::string readPath;
    std::string chromeTracePath;
};

// Text meant as a GUID: braced, laid out as 8-4-4-4-12, or only hexadecimal digits and dashes with a dash in it.
// Such text that does not parse is a mistyped GUID, never a provider name.
bool LooksLikeGuid(const std::string& text) {
    if (text.front() == '{' || text.back() == '}') return true;
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') return true;
    return text.find('-') != std::string::npos &&
           text.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

// True to go on; otherwise the program ends with `*status`.
bool ParseOptions(int argc, char** argv, Options* options, int* status) {
    CLI::App app(kDescription, "agent-trace");
    SetUpCommandLine(app, kFooter);
    std::vector<std::string> providers;
    unsigned level = kDefaultLevel;
    app.add_option("-p,--provider", providers, "provider to enable, by name or GUID; repeatable")
        ->type_name("NAME|GUID")
        ->allow_extra_args(false);
    app.add_option("-l,--level", level, "highest level: 1 critical ... 5 verbose, 0 all; default 4")
        ->type_name("N")
        ->check(UnsignedNumber())
        ->check(CLI::Range(0, 255).description(""));
    app.add_option("-k,--keywords", options->keywords, "match-any keyword mask (0x hex too); 0 takes all")
        ->type_name("MASK")
        ->check(UnsignedNumber());
    app.add_flag("--json", options->json, "print JSON lines instead of text");
    app.add_option("-s,--session", options->session, "session name; default agent-trace-PID")->type_name("NAME");
    app.add_option("-n,--count", options->count, "stop after N events")
        ->type_name("N")
        ->check(UnsignedNumber())
        ->check(CLI::Validator(
            [](const std::string& text) {
                return text.find_first_not_of('0') == std::string::npos ? "needs a positive number of events" : "";
            },
            ""));
    app.add_option("-t,--timeout", options->timeoutSeconds, "stop SECONDS after the start")
        ->type_name("SECONDS")
        ->check(CLI::Range(1e-3, 1e9).description(""));
    app.add_option("--pid", options->processIds, "only events of process PID; repeatable")
        ->type_name("PID")
        ->allow_extra_args(false)
        ->check(UnsignedNumber());
    app.add_option("--event-id", options->eventIds, "only events with id ID; repeatable")
        ->type_name("ID")
        ->allow_extra_args(false)
        ->check(UnsignedNumber())
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--match", options->match, "only events whose text line contains TEXT")->type_name("TEXT");
    auto* write = app.add_option("-w,--write", options->writePath, "also record the raw events in FILE")
                      ->type_name("FILE");
    auto* read = app.add_option("-r,--read", options->readPath, "print a recording ('-': standard input)")
                     ->type_name("FILE")
                     ->excludes(write);
    app.add_option("--chrome-trace", options->chromeTracePath, "also write a timeline in Trace Event Format")
        ->type_name("FILE");
    if (!ParseCommandLine(app, argc, argv, status)) return false;

    auto usage = [&](const std::string& message) {
        fprintf(stderr, "agent-trace: %s\nRun 'agent-trace --help' for the options.\n", message.c_str());
        *status = kExitUsage;
        return false;
    };
    if (providers.empty() && read->count() == 0) return usage("no provider given");
    for (const std::string& text : providers) {
        if (text.empty()) return usage("--provider needs a provider name or GUID");
        Options::Provider provider;
        provider.label = text;
        if (!pal::ParseGuid(text, &provider.guid)) {
            if (LooksLikeGuid(text))
                return usage("--provider " + text + ": not a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
            provider.guid = pal::ProviderGuidFromName(text);
            provider.byName = true;
        }
        options->providers.push_back(provider);
    }
    options->level = static_cast<UCHAR>(level);
    if (options->session.empty()) options->session = "agent-trace-" + std::to_string(getpid());
    return true;
}

std::string FormatTime(uint64_t timestampNs) {
    time_t seconds = static_cast<time_t>(timestampNs / 1000000000u);
    tm parts;
    gmtime_r(&seconds, &parts);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lluZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             static_cast<unsigned long long>(timestampNs % 1000000000u / 1000u));
    return text;
}


// Numbers and booleans stay bare; strings, GUIDs, times and arrays are quoted.
bool IsBareValue(const pal::DecodedField& field) {
    UCHAR type = field.inType & 0x1F;
    bool scalar = (field.inType & 0x60) == 0;
    bool numeric = type >= 3 && type <= 13;
    if (!scalar || !numeric) return false;
    if (field.value == "true" || field.value == "false") return true;
    return !field.value.empty() && field.value.compare(0, 2, "0x") != 0 &&
           field.value.find_first_of("ni") == std::string::npos;
}

std::string ProviderLabel(const pal::TraceEventRecord& record, const pal::DecodedEvent* decoded,
                          const std::map<std::string, std::string>& namesByGuid) {
    if (decoded != nullptr && !decoded->providerName.empty()) return decoded->providerName;
    auto named = namesByGuid.find(pal::FormatGuid(record.provider));
    return named != namesByGuid.end() ? named->second : "{" + pal::FormatGuid(record.provider) + "}";
}

std::string UserText(const pal::TraceEventRecord& record, const char* unknown) {
    return record.userId == pal::TraceEventRecord::kUnknownUser ? unknown : std::to_string(record.userId);
}

// The error of the last write to standard output; 0 while every write succeeded.
int outputError = 0;

bool WriteOut(const std::string& line) {
    if (fputs(line.c_str(), stdout) == EOF || fflush(stdout) == EOF) {
        outputError = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

// Where the events go: standard output as text or JSON lines, and the optional recording and timeline files.
// Each write failure is kept, so the run can end with the reason.
class EventSink {
public:
    EventSink(const Options& options, std::map<std::string, std::string> namesByGuid)
        : options_(options), namesByGuid_(std::move(namesByGuid)) {}

    bool Open() {
        if (!options_.writePath.empty() && !recording_.Open(options_.writePath, &fileError_)) return false;
        if (!options_.chromeTracePath.empty() && !timeline_.Open(options_.chromeTracePath, &fileError_)) return false;
        return true;
    }

    // False once a write failed; the run then ends.
    bool Event(const pal::TraceEventRecord& record) {
        if (!options_.providers.empty() && !Selected(record.provider)) return true;
        if (!options_.processIds.empty() && options_.processIds.count(record.processId) == 0) return true;
        if (!options_.eventIds.empty() && options_.eventIds.count(record.descriptor.Id) == 0) return true;
        pal::DecodedEvent decoded;
        std::string error;
        bool ok = pal::DecodeTraceLoggingEvent(record, &decoded, &error);
        std::string provider = ProviderLabel(record, ok ? &decoded : nullptr, namesByGuid_);
        // --match searches the text line, so a JSON run makes one only when it filters.
        std::string text;
        if (!options_.json || !options_.match.empty()) {
            text = TextLine(record, ok ? &decoded : nullptr, provider, error);
        }
        if (!options_.match.empty() && text.find(options_.match) == std::string::npos) return true;
        ++printed_;
        if (!options_.writePath.empty()) {
            RecordedItem item;
            item.event = record;
            if (!recording_.Write(item, &fileError_)) return false;
        }
        if (!options_.chromeTracePath.empty() &&
            !timeline_.Event(ok ? decoded.eventName : "(undecoded)", provider, record.timestampNs, record.processId,
                             record.threadId, ok ? JsonFields(decoded) : "{\"error\":" + JsonQuoted(error) + "}",
                             &fileError_)) {
            return false;
        }
        lastTimestampNs_ = record.timestampNs;
        return WriteOut((options_.json ? JsonLine(record, ok ? &decoded : nullptr, provider, error) : text) + "\n");
    }

    // A gap of `lost` events, shown where it was noticed.
    bool Lost(uint64_t lost) {
        if (!options_.writePath.empty()) {
            RecordedItem item;
            item.kind = RecordedItem::Kind::Lost;
            item.lost = lost;
            if (!recording_.Write(item, &fileError_)) return false;
        }
        if (!options_.chromeTracePath.empty() && !timeline_.Lost(lost, lastTimestampNs_, &fileError_)) return false;
        std::string count = std::to_string(lost);
        return WriteOut(options_.json ? "{\"lostEvents\":" + count + "}\n" : "lost events: " + count + "\n");
    }

    // Closes the files; false, with the reason in FileError(), when one could not be written whole.
    bool Close() {
        bool ok = fileError_.empty();
        if (!options_.writePath.empty()) ok = recording_.Close(ok ? &fileError_ : &ignored_) && ok;
        if (!options_.chromeTracePath.empty()) ok = timeline_.Close(ok ? &fileError_ : &ignored_) && ok;
        return ok;
    }

    unsigned long long Printed() const { return printed_; }
    const std::string& FileError() const { return fileError_; }

private:
    bool Selected(const GUID& provider) const {
        for (const Options::Provider& selected : options_.providers) {
            if (memcmp(&selected.guid, &provider, sizeof provider) == 0) return true;
        }
        return false;
    }

    static std::string JsonFieldValue(const pal::DecodedField& field) {
        return IsBareValue(field) ? field.value : JsonQuoted(field.value);
    }

    static std::string JsonFields(const pal::DecodedEvent& decoded) {
        std::string fields = "{";
        for (size_t i = 0; i < decoded.fields.size(); ++i) {
            if (i > 0) fields += ",";
            fields += JsonQuoted(decoded.fields[i].name) + ":" + JsonFieldValue(decoded.fields[i]);
        }
        return fields + "}";
    }

    static std::string TextLine(const pal::TraceEventRecord& record, const pal::DecodedEvent* decoded,
                                const std::string& provider, const std::string& error) {
        std::string line = FormatTime(record.timestampNs) + " " + TextWord(provider) + " " +
                           (decoded != nullptr ? TextWord(decoded->eventName) : "(undecoded)") +
                           " id=" + std::to_string(record.descriptor.Id) +
                           " level=" + std::to_string(record.descriptor.Level) +
                           " pid=" + std::to_string(record.processId) + " tid=" + std::to_string(record.threadId) +
                           " uid=" + UserText(record, "?");
        if (decoded == nullptr) return line + " error=" + TextQuoted(error);
        for (const pal::DecodedField& field : decoded->fields) {
            line += " " + TextWord(field.name) + "=" + (IsBareValue(field) ? field.value : TextQuoted(field.value));
        }
        return line;
    }

    static std::string JsonLine(const pal::TraceEventRecord& record, const pal::DecodedEvent* decoded,
                                const std::string& provider, const std::string& error) {
        return "{\"time\":" + JsonQuoted(FormatTime(record.timestampNs)) + ",\"provider\":" + JsonQuoted(provider) +
               ",\"providerGuid\":" + JsonQuoted(pal::FormatGuid(record.provider)) +
               ",\"event\":" + (decoded != nullptr ? JsonQuoted(decoded->eventName) : std::string("null")) +
               ",\"id\":" + std::to_string(record.descriptor.Id) +
               ",\"level\":" + std::to_string(record.descriptor.Level) +
               ",\"pid\":" + std::to_string(record.processId) + ",\"tid\":" + std::to_string(record.threadId) +
               ",\"uid\":" + UserText(record, "null") +
               (decoded != nullptr ? ",\"fields\":" + JsonFields(*decoded) : ",\"error\":" + JsonQuoted(error)) +
               "}";
    }

    const Options& options_;
    std::map<std::string, std::string> namesByGuid_;
    RecordingWriter recording_;
    ChromeTraceWriter timeline_;
    std::string fileError_;
    std::string ignored_;
    unsigned long long printed_ = 0;
    uint64_t lastTimestampNs_ = 0;
};

// Whoever reads standard output has gone: a pipe whose reading end is closed polls as an error. Checked while
// no events arrive, so that `agent-trace | head -n 1` ends without waiting for another event.
bool ReaderGone() {
    struct pollfd output = {STDOUT_FILENO, 0, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & POLLERR) != 0;
}

std::map<std::string, std::string> NamesByGuid(const Options& options) {
    std::map<std::string, std::string> names;
    for (const Options::Provider& provider : options.providers) {
        if (provider.byName) names[pal::FormatGuid(provider.guid)] = provider.label;
    }
    return names;
}

bool LimitReached(const Options& options, const EventSink& sink) {
    return options.count != 0 && sink.Printed() >= options.count;
}

// Prints a recording. False when it could not be read whole.
bool Replay(const Options& options, EventSink* sink) {
    RecordingReader reader;
    std::string error;
    if (!reader.Open(options.readPath, &error)) {
        fprintf(stderr, "agent-trace: %s\n", error.c_str());
        return false;
    }
    RecordedItem item;
    while (!stopRequested && !LimitReached(options, *sink)) {
        if (!reader.Next(&item, &error)) {
            if (!error.empty()) {
                fprintf(stderr, "agent-trace: %s\n", error.c_str());
                return false;
            }
            break;
        }
        bool written = item.kind == RecordedItem::Kind::Lost ? sink->Lost(item.lost) : sink->Event(item.event);
        if (!written) break;
    }
    return true;
}

// Runs a live session. False when it could not start.
bool Listen(const Options& options, EventSink* sink, uint64_t* lost) {
    std::string error;
    std::unique_ptr<pal::TraceSession> session = pal::TraceSession::Start(options.session, &error);
    if (session == nullptr) {
        fprintf(stderr, "agent-trace: cannot start session '%s': %s\n", options.session.c_str(), error.c_str());
        return false;
    }
    for (const Options::Provider& provider : options.providers) {
        if (!session->EnableProvider(provider.guid, options.level, options.keywords, 0, &error)) {
            fprintf(stderr, "agent-trace: cannot enable provider %s%s%s\n", provider.label.c_str(),
                    error.empty() ? "" : ": ", error.c_str());
            return false;
        }
    }
    for (const Options::Provider& provider : options.providers) {
        fprintf(stderr, "listening: %s {%s} level %u\n", provider.label.c_str(),
                pal::FormatGuid(provider.guid).c_str(), options.level);
    }
    fflush(stderr);

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(options.timeoutSeconds));
    uint64_t lostShown = 0;
    bool writable = true;
    pal::TraceEventRecord record;
    while (!stopRequested && !LimitReached(options, *sink)) {
        int waitMs = 500;
        if (options.timeoutSeconds > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (left.count() < waitMs) waitMs = static_cast<int>(left.count());
        }
        bool arrived = session->NextEvent(&record, waitMs);
        for (std::string notice; session->NextNotice(&notice);) fprintf(stderr, "agent-trace: %s\n", notice.c_str());
        // An event says how many of its provider's events were dropped just before it: the gap is shown there.
        if (arrived && record.lostBefore > 0) {
            if (!sink->Lost(record.lostBefore)) {
                writable = false;
                break;
            }
            lostShown += record.lostBefore;
        }
        if (!arrived) {
            if (ReaderGone()) {
                outputError = EPIPE;
                writable = false;
                break;
            }
            continue;
        }
        if (!sink->Event(record)) {
            writable = false;
            break;
        }
    }
    // Drops that no later event arrived to show: at the end of the stream, unless the output has failed.
    *lost = session->LostEvents();
    if (writable && *lost > lostShown) sink->Lost(*lost - lostShown);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = kExitDone;
    if (!ParseOptions(argc, argv, &options, &status)) return status;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // No SA_RESTART: a signal ends the session's wait at once.
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    EventSink sink(options, NamesByGuid(options));
    if (!sink.Open()) {
        fprintf(stderr, "agent-trace: %s\n", sink.FileError().c_str());
        return kExitFailed;
    }
    uint64_t lost = 0;
    bool failed = false;
    if (!options.readPath.empty()) {
        failed = !Replay(options, &sink);
    } else {
        failed = !Listen(options, &sink, &lost);
    }
    bool filesWritten = sink.Close();
    if (outputError == EPIPE) {
        // The reader is gone: end as a program killed by the closed pipe does, now that the session is closed.
        signal(SIGPIPE, SIG_DFL);
        raise(SIGPIPE);
    }
    if (options.readPath.empty() && !failed)
        fprintf(stderr, "lost events: %llu\n", static_cast<unsigned long long>(lost));
    if (outputError != 0) {
        fprintf(stderr, "agent-trace: cannot write to standard output: %s\n", strerror(outputError));
        return kExitFailed;
    }
    if (!filesWritten) {
        fprintf(stderr, "agent-trace: %s\n", sink.FileError().c_str());
        return kExitFailed;
    }
    return failed ? kExitFailed : kExitDone;
}
