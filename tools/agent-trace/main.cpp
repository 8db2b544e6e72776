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
#include "Numbers.h"
#include "TimeOrder.h"
#include "TraceRecording.h"
#include "pal/host/tracelogging.h"
#include "pal/host/tracesession.h"

namespace {

constexpr UCHAR kDefaultLevel = 4;  // information

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

// Events are held this long so that an earlier one of another provider can still go before them.
constexpr uint64_t kReorderWindowNs = 100'000'000;
// The longest that an event waits in memory for its batch to be written to --write and --chrome-trace files.
constexpr uint64_t kFlushIntervalNs = 100'000'000;

const char kDescription[] =
    "Enables event-trace providers in a trace session and prints their events as they\n"
    "arrive, one line per event, until interrupted (SIGINT, SIGTERM) or a limit below\n"
    "is reached; or, with --read, prints the events of a recording.\n"
    "Events are printed in time order: each is held 0.1 s, so that an earlier event\n"
    "of another provider can still go first (--no-reorder: as they arrive).\n"
    "Where a provider dropped events because the session's buffer was full, a line\n"
    "\"lost events: N\" (JSON: {\"lostEvents\":N}) stands in the stream where they were\n"
    "dropped: before that provider's next event, or last when none followed. At the\n"
    "end \"lost events: N\" on standard error gives the total.";

const char kFooter[] =
    "A provider given by GUID (braces optional) is used as is; anything else is a\n"
    "provider name, enabled by the GUID that TraceLogging and EventSource tools\n"
    "derive from it. Levels: 1 critical, 2 error, 3 warning, 4 information,\n"
    "5 verbose. Session names take letters, digits, '.', '_' and '-'. Numbers are\n"
    "decimal, or hexadecimal after 0x.\n"
    "\n"
    "--buffer-size sets the ring that each provider writes the session's events into:\n"
    "what a session that falls behind (its processor taken by other work) finds\n"
    "waiting for it; events that find it full are lost. A power of two from 256K to\n"
    "64M (K, M and G are 1024, 1024^2 and 1024^3 bytes); each traced process gives\n"
    "that much memory to the session while it writes.\n"
    "\n"
    "--write records the events (and still prints them); --read prints a recording\n"
    "through the same printers and filters (--provider, --level, --keywords, --pid,\n"
    "--event-id, --match). --chrome-trace writes a timeline in the Trace Event\n"
    "Format, which Perfetto's and Chromium's trace viewers (ui.perfetto.dev,\n"
    "chrome://tracing) open, with a track per process and thread named after them.\n"
    "Both files are written at least every 0.1 s and stay readable whenever the run\n"
    "ends: a kill, even SIGKILL, loses at most the events of the last 0.2 s, and\n"
    "--read then says that the recording was cut.\n"
    "\n"
    "Text lines read: TIME PROVIDER EVENT id=ID level=LEVEL pid=PID tid=TID uid=UID\n"
    "FIELD=... JSON lines carry time, provider, providerGuid, event, id, level, pid,\n"
    "tid, uid and fields. Filters combine: an event must pass each one given. The uid\n"
    "is the writer's user as the session saw its connection, which the pid is checked\n"
    "against: events naming another process are refused. In a recording made before\n"
    "uids were kept, the uid reads ? (JSON: null).\n"
    "\n"
    "Environment: PAL_TRACE_SESSIONS_DIR, the directory where sessions and providers\n"
    "meet. When the reader of standard output goes away, agent-trace ends as a closed\n"
    "pipe ends any program.";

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
    uint64_t bufferBytes = pal::kDefaultTraceBufferBytes;
    unsigned long long count = 0;  // 0: no limit
    double timeoutSeconds = 0;     // 0: no limit
    std::set<uint32_t> processIds;
    std::set<unsigned> eventIds;
    std::string match;
    std::string writePath;
    std::string readPath;
    std::string chromeTracePath;
    bool noReorder = false;
};

// Text meant as a GUID: braced, laid out as 8-4-4-4-12, or only hexadecimal digits and dashes with a dash in it.
// Such text that does not parse is a mistyped GUID, never a provider name.
bool LooksLikeGuid(const std::string& text) {
    if (text.front() == '{' || text.back() == '}') return true;
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') return true;
    return text.find('-') != std::string::npos &&
           text.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
}

// The names a session may have, so that one never leaves the sessions directory.
bool ValidSessionName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && name[0] != '.' &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
               std::string::npos;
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
    auto* levelOption = app.add_option("-l,--level", level, "highest level, 1 to 5; 0 all; default 4, --read 0")
        ->type_name("N")
        ->transform(UnsignedNumber())
        ->check(CLI::Validator(
            [](const std::string& text) {
                return text.size() == 1 && text[0] <= '5' ? "" : "'" + text + "' is not a level (0 to 5)";
            },
            ""));
    app.add_option("-k,--keywords", options->keywords, "match-any keyword mask; 0 takes all")
        ->type_name("MASK")
        ->transform(UnsignedNumber());
    app.add_flag("--json", options->json, "print JSON lines instead of text");
    auto* session = app.add_option("-s,--session", options->session, "session name; default agent-trace-PID")
                        ->type_name("NAME")
                        ->check(CLI::Validator(
                            [](const std::string& name) {
                                return ValidSessionName(name) ? "" : "'" + name + "' is not a session name";
                            },
                            ""));
    std::string bufferSize;
    auto* buffer = app.add_option("--buffer-size", bufferSize, "each provider's buffer for the session; default 4M")
                       ->type_name("SIZE")
                       ->check(CLI::Validator(
                           [](const std::string& text) {
                               uint64_t bytes;
                               if (!ParseByteSize(text, &bytes)) {
                                   return "'" + text + "' is not a size (bytes, or a number with K, M or G)";
                               }
                               return pal::TraceBufferSizeProblem(bytes);
                           },
                           ""));
    app.add_option("-n,--count", options->count, "stop after N events")
        ->type_name("N")
        ->transform(UnsignedNumber())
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
        ->transform(UnsignedNumber());
    app.add_option("--event-id", options->eventIds, "only events with id ID; repeatable")
        ->type_name("ID")
        ->allow_extra_args(false)
        ->transform(UnsignedNumber())
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--match", options->match, "only events whose text line has TEXT")->type_name("TEXT");
    auto* write = app.add_option("-w,--write", options->writePath, "also record the raw events in FILE")
                      ->type_name("FILE");
    auto* read = app.add_option("-r,--read", options->readPath, "print a recording ('-': standard input)")
                     ->type_name("FILE")
                     ->excludes(write)
                     ->excludes(session)
                     ->excludes(buffer);
    app.add_option("--chrome-trace", options->chromeTracePath, "also write a timeline to FILE")->type_name("FILE");
    app.add_flag("--no-reorder", options->noReorder, "print events as they arrive, not in time order");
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
    // A recording holds what its run took: it is all shown unless a level is asked for.
    if (read->count() != 0 && levelOption->count() == 0) level = 0;
    options->level = static_cast<UCHAR>(level);
    if (options->session.empty()) options->session = "agent-trace-" + std::to_string(getpid());
    if (!bufferSize.empty()) ParseByteSize(bufferSize, &options->bufferBytes);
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

// A field holding one text: the in-types of strings, counted or not, and no array of them.
bool IsTextField(const pal::DecodedField& field) {
    UCHAR type = field.inType & 0x1F;
    return (field.inType & 0x60) == 0 && (type == 1 || type == 2 || type == 22 || type == 23);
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

const char* LevelName(UCHAR level) {
    static const char* const kNames[] = {"always", "critical", "error", "warning", "information", "verbose"};
    return level < sizeof kNames / sizeof kNames[0] ? kNames[level] : "other";
}

// Cuts `text` to about `limit` bytes, never inside a UTF-8 sequence.
std::string Shortened(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

// Names of processes and threads for the timeline's tracks: what they call themselves while they run
// (/proc/PID/comm), or what a recording kept of that.
class TrackNames {
public:
    // Looks up a process and a thread the first time they are seen; the names found, new ones only, in `found`.
    void Learn(uint32_t processId, uint32_t threadId, std::vector<RecordedItem>* found) {
        std::string pid = std::to_string(processId);
        LearnOne(processId, 0, "/proc/" + pid + "/comm", found);
        LearnOne(processId, threadId, "/proc/" + pid + "/task/" + std::to_string(threadId) + "/comm", found);
    }
    void Remember(const RecordedItem& name) { names_[{name.event.processId, name.event.threadId}] = name.name; }
    ChromeTraceWriter::TrackNames Of(uint32_t processId, uint32_t threadId) const {
        return {Find(processId, 0), Find(processId, threadId)};
    }

private:
    void LearnOne(uint32_t processId, uint32_t threadId, const std::string& path, std::vector<RecordedItem>* found) {
        if (!names_.emplace(std::make_pair(processId, threadId), "").second) return;
        FILE* file = fopen(path.c_str(), "re");
        if (file == nullptr) return;
        char text[64] = "";
        bool read = fgets(text, sizeof text, file) != nullptr;
        fclose(file);
        if (!read) return;
        RecordedItem name;
        name.kind = RecordedItem::Kind::Name;
        name.event.processId = processId;
        name.event.threadId = threadId;
        name.name = text;
        if (!name.name.empty() && name.name.back() == '\n') name.name.pop_back();
        names_[{processId, threadId}] = name.name;
        found->push_back(std::move(name));
    }
    std::string Find(uint32_t processId, uint32_t threadId) const {
        auto found = names_.find({processId, threadId});
        return found != names_.end() ? found->second : std::string();
    }

    std::map<std::pair<uint32_t, uint32_t>, std::string> names_;
};

uint64_t WallClockNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Where the events go: standard output as text or JSON lines, and the optional recording and timeline files,
// which are written in batches. Each write failure is kept, so the run can end with the reason.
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
    bool Item(const RecordedItem& item) {
        switch (item.kind) {
        case RecordedItem::Kind::Event:
            return Event(item.event);
        case RecordedItem::Kind::Lost:
            return Lost(item.lost, item.event.timestampNs);
        case RecordedItem::Kind::Name:
            Name(item);
            return true;
        }
        return true;
    }

    // A process or thread name, for the timeline and the recording.
    void Name(const RecordedItem& name) {
        tracks_.Remember(name);
        if (!options_.writePath.empty()) Pending().Write(name);
    }

    // Learns the names of the process and thread of an event that just arrived, while they still run.
    void LearnNames(const pal::TraceEventRecord& record) {
        if (options_.writePath.empty() && options_.chromeTracePath.empty()) return;
        std::vector<RecordedItem> found;
        tracks_.Learn(record.processId, record.threadId, &found);
        for (const RecordedItem& name : found) {
            if (!options_.writePath.empty()) Pending().Write(name);
        }
    }

    // Writes the files' batches when `idle` (no event is on its way) or when the oldest has waited long enough.
    bool FlushFiles(bool idle, uint64_t nowNs) {
        if (firstPendingNs_ == 0 || (!idle && nowNs < firstPendingNs_ + kFlushIntervalNs)) return true;
        firstPendingNs_ = 0;
        if (!options_.writePath.empty() && !recording_.Flush(&fileError_)) return false;
        if (!options_.chromeTracePath.empty() && !timeline_.Flush(&fileError_)) return false;
        return true;
    }
    // When the files' batches are due: 0 when nothing waits.
    uint64_t FlushDueNs() const { return firstPendingNs_ == 0 ? 0 : firstPendingNs_ + kFlushIntervalNs; }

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
    bool Event(const pal::TraceEventRecord& record) {
        if (!options_.providers.empty() && !Selected(record.provider)) return true;
        const EVENT_DESCRIPTOR& descriptor = record.descriptor;
        // As a session's provider filters: level 0 and keyword 0 pass, so a recording reads as the live run did.
        if (options_.level != 0 && descriptor.Level != 0 && descriptor.Level > options_.level) return true;
        if (options_.keywords != 0 && descriptor.Keyword != 0 && (descriptor.Keyword & options_.keywords) == 0) {
            return true;
        }
        if (!options_.processIds.empty() && options_.processIds.count(record.processId) == 0) return true;
        if (!options_.eventIds.empty() && options_.eventIds.count(descriptor.Id) == 0) return true;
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
            Pending().Write(item);
        }
        if (!options_.chromeTracePath.empty()) {
            Timeline().Event(ok ? TimelineName(decoded) : "(undecoded)", provider + "," + LevelName(descriptor.Level),
                             record.timestampNs, record.processId, record.threadId,
                             ok ? JsonFields(decoded) : "{\"error\":" + JsonQuoted(error) + "}",
                             tracks_.Of(record.processId, record.threadId));
        }
        lastTimestampNs_ = record.timestampNs;
        return WriteOut((options_.json ? JsonLine(record, ok ? &decoded : nullptr, provider, error) : text) + "\n");
    }

    // A gap of `lost` events, shown where it was noticed.
    bool Lost(uint64_t lost, uint64_t timestampNs) {
        if (timestampNs == 0) timestampNs = lastTimestampNs_;
        if (!options_.writePath.empty()) {
            RecordedItem item;
            item.kind = RecordedItem::Kind::Lost;
            item.lost = lost;
            Pending().Write(item);
        }
        if (!options_.chromeTracePath.empty()) Timeline().Lost(lost, timestampNs);
        std::string count = std::to_string(lost);
        return WriteOut(options_.json ? "{\"lostEvents\":" + count + "}\n" : "lost events: " + count + "\n");
    }

    // The files' writers, noting when their batch began.
    RecordingWriter& Pending() {
        if (firstPendingNs_ == 0) firstPendingNs_ = WallClockNs();
        return recording_;
    }
    ChromeTraceWriter& Timeline() {
        if (firstPendingNs_ == 0) firstPendingNs_ = WallClockNs();
        return timeline_;
    }

    bool Selected(const GUID& provider) const {
        for (const Options::Provider& selected : options_.providers) {
            if (memcmp(&selected.guid, &provider, sizeof provider) == 0) return true;
        }
        return false;
    }

    // What a timeline shows for an event: the text of an event that has only that (the module's messages), else
    // its name and fields as the text line has them; cut to a readable length, the whole staying in its arguments.
    static std::string TimelineName(const pal::DecodedEvent& decoded) {
        constexpr size_t kReadableLength = 60;
        const std::vector<pal::DecodedField>& fields = decoded.fields;
        if (fields.size() == 1 && IsTextField(fields[0])) return Shortened(fields[0].value, kReadableLength);
        std::string name = decoded.eventName;
        for (const pal::DecodedField& field : fields) {
            name += " " + field.name + "=" + field.value;
            if (name.size() > kReadableLength) break;
        }
        return Shortened(name, kReadableLength);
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
    TrackNames tracks_;
    uint64_t firstPendingNs_ = 0;  // when the files' current batch began; 0: nothing waits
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

// Hands items to the sink in the order given, up to the --count limit. False once a write failed.
bool Deliver(const Options& options, EventSink* sink, const std::vector<RecordedItem>& items) {
    for (const RecordedItem& item : items) {
        if (LimitReached(options, *sink)) return true;
        if (!sink->Item(item)) return false;
    }
    return true;
}

// Prints a recording. False when it could not be read, or was damaged; a recording cut short by the end of its
// writer prints up to its last whole item, and says so.
bool Replay(const Options& options, EventSink* sink) {
    RecordingReader reader;
    std::string error;
    if (!reader.Open(options.readPath, &error)) {
        fprintf(stderr, "agent-trace: %s\n", error.c_str());
        return false;
    }
    // Time order within the window, measured on the recording's own clock: the latest event read so far.
    TimeOrder order(options.noReorder ? 0 : kReorderWindowNs);
    uint64_t latestNs = 0;
    uint64_t lostBefore = 0;  // a gap waits for the event it stands before, whose time it takes
    bool writable = true;
    RecordedItem item;
    while (writable && !stopRequested && !LimitReached(options, *sink)) {
        if (!reader.Next(&item, &error)) break;
        if (item.kind == RecordedItem::Kind::Name) {
            sink->Name(item);
            continue;
        }
        if (item.kind == RecordedItem::Kind::Lost) {
            lostBefore += item.lost;
            continue;
        }
        if (lostBefore > 0) {
            RecordedItem gap;
            gap.kind = RecordedItem::Kind::Lost;
            gap.lost = lostBefore;
            gap.event.timestampNs = item.event.timestampNs;
            order.Add(std::move(gap), UINT64_MAX);
            lostBefore = 0;
        }
        if (item.event.timestampNs > latestNs) latestNs = item.event.timestampNs;
        order.Add(std::move(item), UINT64_MAX);
        writable = Deliver(options, sink, order.TakeReady(latestNs));
    }
    if (writable) writable = Deliver(options, sink, order.TakeAll());
    if (writable && lostBefore > 0 && !LimitReached(options, *sink)) {
        RecordedItem gap;
        gap.kind = RecordedItem::Kind::Lost;
        gap.lost = lostBefore;
        sink->Item(gap);
    }
    if (!error.empty()) {
        fprintf(stderr, "agent-trace: %s\n", error.c_str());
        return false;
    }
    if (reader.Cut()) {
        fprintf(stderr, "agent-trace: %s was cut short (its writer did not end it): shown up to its last whole "
                        "event\n", options.readPath.c_str());
    }
    return true;
}

// Milliseconds from `nowNs` until `dueNs` (0: nothing due), at most `waitMs`.
int WaitUntil(uint64_t dueNs, uint64_t nowNs, int waitMs) {
    if (dueNs == 0) return waitMs;
    if (dueNs <= nowNs) return 0;
    uint64_t left = (dueNs - nowNs + 999999) / 1000000;
    return left < static_cast<uint64_t>(waitMs) ? static_cast<int>(left) : waitMs;
}

// Runs a live session. False when it could not start.
bool Listen(const Options& options, EventSink* sink, uint64_t* lost) {
    std::string error;
    std::unique_ptr<pal::TraceSession> session = pal::TraceSession::Start(options.session, &error, options.bufferBytes);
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
    TimeOrder order(options.noReorder ? 0 : kReorderWindowNs);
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
        uint64_t nowNs = WallClockNs();
        waitMs = WaitUntil(order.NextDueNs(), nowNs, WaitUntil(sink->FlushDueNs(), nowNs, waitMs));
        bool arrived = session->NextEvent(&record, waitMs);
        for (std::string notice; session->NextNotice(&notice);) fprintf(stderr, "agent-trace: %s\n", notice.c_str());
        nowNs = WallClockNs();
        if (arrived) {
            sink->LearnNames(record);
            // An event says how many of its provider's events were dropped just before it: the gap is shown there.
            if (record.lostBefore > 0) {
                RecordedItem gap;
                gap.kind = RecordedItem::Kind::Lost;
                gap.lost = record.lostBefore;
                gap.event.timestampNs = record.timestampNs;
                order.Add(std::move(gap), nowNs);
                lostShown += record.lostBefore;
            }
            RecordedItem item;
            item.event = std::move(record);
            order.Add(std::move(item), nowNs);
        } else if (ReaderGone()) {
            outputError = EPIPE;
            writable = false;
            break;
        }
        if (!Deliver(options, sink, order.TakeReady(nowNs)) || !sink->FlushFiles(!arrived, nowNs)) {
            writable = false;
            break;
        }
    }
    // What is still held goes out at the end, unless the output has failed; then the drops that no later event
    // arrived to show.
    if (writable) writable = Deliver(options, sink, order.TakeAll());
    *lost = session->LostEvents();
    if (writable && *lost > lostShown) {
        RecordedItem gap;
        gap.kind = RecordedItem::Kind::Lost;
        gap.lost = *lost - lostShown;
        sink->Item(gap);
    }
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
