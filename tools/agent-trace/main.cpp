// agent-trace: the trace consumer. Enables providers by name or GUID and prints their events live, as text or JSON.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Escaping.h"
#include "pal/host/tracelogging.h"
#include "pal/host/tracesession.h"

namespace {

constexpr UCHAR kDefaultLevel = 4;  // information

volatile sig_atomic_t stopRequested = 0;

void RequestStop(int) { stopRequested = 1; }

void PrintUsage(FILE* out) {
    fprintf(out,
            "Usage: agent-trace --provider NAME|GUID [options]\n"
            "\n"
            "Enables event-trace providers in a trace session and prints their events as they arrive,\n"
            "one line per event, until interrupted (SIGINT, SIGTERM) or a limit below is reached.\n"
            "At the end it prints \"lost events: N\" on standard error: events the providers dropped\n"
            "because this session's buffer was full.\n"
            "\n"
            "Options:\n"
            "  -p, --provider NAME|GUID  provider to enable; repeatable. A GUID (braces optional) is used as\n"
            "                            is; anything else is a provider name, enabled by the GUID that\n"
            "                            TraceLogging and EventSource tools derive from it.\n"
            "  -l, --level N             highest level to receive, 0-255: 1 critical, 2 error, 3 warning,\n"
            "                            4 information, 5 verbose; 0 means every level. Default 4.\n"
            "  -k, --keywords MASK       match-any keyword mask (decimal or 0x hex); 0, the default, takes all.\n"
            "      --json                print JSON lines instead of text.\n"
            "  -s, --session NAME        session name (letters, digits, '.', '_', '-'); default agent-trace-PID.\n"
            "  -n, --count N             stop after N events.\n"
            "  -t, --timeout SECONDS     stop SECONDS after the session started, whatever arrived.\n"
            "  -h, --help                print this help.\n"
            "\n"
            "Text lines read: TIME PROVIDER EVENT id=ID level=LEVEL FIELD=VALUE...\n"
            "JSON lines carry time, provider, providerGuid, event, id, level, pid, tid and fields.\n"
            "\n"
            "Environment: PAL_TRACE_SESSIONS_DIR, the directory where sessions and providers meet.\n");
}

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
};

bool ParseUnsigned(const char* text, unsigned long long max, unsigned long long* value) {
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || parsed > max) return false;
    *value = parsed;
    return true;
}

// 0 to go on, otherwise the exit code (0 after --help).
int ParseOptions(int argc, char** argv, Options* options, bool* helpShown) {
    for (int i = 1; i < argc; ++i) {
        const CommandLineOption split = SplitOption(argv[i]);
        const std::string& option = split.name;
        auto value = [&] { return OptionValue(split, argc, argv, &i); };
        if (option == "-h" || option == "--help") {
            PrintUsage(stdout);
            *helpShown = true;
            return 0;
        } else if (option == "--json") {
            options->json = true;
        } else if (option == "-p" || option == "--provider") {
            const char* text = value();
            if (text == nullptr || *text == '\0') {
                fprintf(stderr, "agent-trace: %s needs a provider name or GUID\n", option.c_str());
                return 2;
            }
            Options::Provider provider;
            provider.label = text;
            if (!pal::ParseGuid(text, &provider.guid)) {
                provider.guid = pal::ProviderGuidFromName(text);
                provider.byName = true;
            }
            options->providers.push_back(provider);
        } else if (option == "-l" || option == "--level") {
            unsigned long long level;
            if (!ParseUnsigned(value(), 255, &level)) {
                fprintf(stderr, "agent-trace: %s needs a level from 0 to 255\n", option.c_str());
                return 2;
            }
            options->level = static_cast<UCHAR>(level);
        } else if (option == "-k" || option == "--keywords") {
            unsigned long long keywords;
            if (!ParseUnsigned(value(), ~0ull, &keywords)) {
                fprintf(stderr, "agent-trace: %s needs a keyword mask\n", option.c_str());
                return 2;
            }
            options->keywords = keywords;
        } else if (option == "-s" || option == "--session") {
            const char* text = value();
            if (text == nullptr) {
                fprintf(stderr, "agent-trace: %s needs a name\n", option.c_str());
                return 2;
            }
            options->session = text;
        } else if (option == "-n" || option == "--count") {
            if (!ParseUnsigned(value(), ~0ull, &options->count) || options->count == 0) {
                fprintf(stderr, "agent-trace: %s needs a positive number of events\n", option.c_str());
                return 2;
            }
        } else if (option == "-t" || option == "--timeout") {
            const char* text = value();
            char* end = nullptr;
            double seconds = text != nullptr ? strtod(text, &end) : 0;
            if (text == nullptr || *text == '\0' || *end != '\0' || !(seconds > 0) || seconds > 1e9) {
                fprintf(stderr, "agent-trace: %s needs a positive number of seconds\n", option.c_str());
                return 2;
            }
            options->timeoutSeconds = seconds;
        } else {
            fprintf(stderr, "agent-trace: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        }
    }
    if (options->providers.empty()) {
        fprintf(stderr, "agent-trace: no provider given (see --help)\n");
        return 2;
    }
    if (options->session.empty()) options->session = "agent-trace-" + std::to_string(getpid());
    return 0;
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
    return !field.value.empty() && field.value.compare(0, 2, "0x") != 0 && field.value.find_first_of("ni") == std::string::npos;
}

std::string ProviderLabel(const pal::TraceEventRecord& record, const pal::DecodedEvent* decoded,
                          const std::map<std::string, std::string>& namesByGuid) {
    if (decoded != nullptr && !decoded->providerName.empty()) return decoded->providerName;
    auto named = namesByGuid.find(pal::FormatGuid(record.provider));
    return named != namesByGuid.end() ? named->second : "{" + pal::FormatGuid(record.provider) + "}";
}

void PrintEvent(const Options& options, const pal::TraceEventRecord& record,
                const std::map<std::string, std::string>& namesByGuid) {
    pal::DecodedEvent decoded;
    std::string error;
    bool ok = pal::DecodeTraceLoggingEvent(record, &decoded, &error);
    std::string provider = ProviderLabel(record, ok ? &decoded : nullptr, namesByGuid);
    std::string line;
    if (options.json) {
        line = "{\"time\":" + JsonQuoted(FormatTime(record.timestampNs)) + ",\"provider\":" + JsonQuoted(provider) +
               ",\"providerGuid\":" + JsonQuoted(pal::FormatGuid(record.provider)) +
               ",\"event\":" + (ok ? JsonQuoted(decoded.eventName) : std::string("null")) +
               ",\"id\":" + std::to_string(record.descriptor.Id) +
               ",\"level\":" + std::to_string(record.descriptor.Level) +
               ",\"pid\":" + std::to_string(record.processId) + ",\"tid\":" + std::to_string(record.threadId);
        if (ok) {
            line += ",\"fields\":{";
            for (size_t i = 0; i < decoded.fields.size(); ++i) {
                const pal::DecodedField& field = decoded.fields[i];
                if (i > 0) line += ",";
                line += JsonQuoted(field.name) + ":" + (IsBareValue(field) ? field.value : JsonQuoted(field.value));
            }
            line += "}";
        } else {
            line += ",\"error\":" + JsonQuoted(error);
        }
        line += "}";
    } else {
        line = FormatTime(record.timestampNs) + " " + TextWord(provider) + " " +
               (ok ? TextWord(decoded.eventName) : "(undecoded)") + " id=" + std::to_string(record.descriptor.Id) +
               " level=" + std::to_string(record.descriptor.Level);
        if (ok) {
            for (const pal::DecodedField& field : decoded.fields) {
                line += " " + TextWord(field.name) + "=" + (IsBareValue(field) ? field.value : TextQuoted(field.value));
            }
        } else {
            line += " error=" + TextQuoted(error);
        }
    }
    line += "\n";
    fputs(line.c_str(), stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool helpShown = false;
    if (int code = ParseOptions(argc, argv, &options, &helpShown); code != 0 || helpShown) return code;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // No SA_RESTART: a signal ends the session's wait at once.
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<pal::TraceSession> session = pal::TraceSession::Start(options.session, &error);
    if (session == nullptr) {
        fprintf(stderr, "agent-trace: cannot start session '%s': %s\n", options.session.c_str(), error.c_str());
        return 1;
    }
    std::map<std::string, std::string> namesByGuid;
    for (const Options::Provider& provider : options.providers) {
        if (!session->EnableProvider(provider.guid, options.level, options.keywords, 0)) {
            fprintf(stderr, "agent-trace: cannot enable provider %s\n", provider.label.c_str());
            return 1;
        }
        if (provider.byName) namesByGuid[pal::FormatGuid(provider.guid)] = provider.label;
    }
    for (const Options::Provider& provider : options.providers) {
        fprintf(stderr, "listening: %s {%s} level %u\n", provider.label.c_str(),
                pal::FormatGuid(provider.guid).c_str(), options.level);
    }
    fflush(stderr);

    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(options.timeoutSeconds));
    unsigned long long printed = 0;
    pal::TraceEventRecord record;
    while (!stopRequested) {
        int waitMs = 500;
        if (options.timeoutSeconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (left.count() < waitMs) waitMs = static_cast<int>(left.count());
        }
        if (!session->NextEvent(&record, waitMs)) continue;
        PrintEvent(options, record, namesByGuid);
        if (options.count != 0 && ++printed >= options.count) break;
    }
    uint64_t lost = session->LostEvents();
    session.reset();
    fprintf(stderr, "lost events: %llu\n", static_cast<unsigned long long>(lost));
    return 0;
}
