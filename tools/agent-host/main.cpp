// agent-host: loads the agent module by path, as a host application does, and calls its exports in order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "AgentExports.h"
#include "ModuleLoader.h"

namespace {

const char kUsage[] =
    "usage: agent-host [--module PATH] [--no-unload] COMMAND [ARGS] [COMMAND [ARGS]]...\n"
    "\n"
    "Loads the agent module, runs the commands in order in one process, then unloads it\n"
    "(or, with --no-unload, exits with the module still loaded).\n"
    "\n"
    "options:\n"
    "  --module PATH     the module to load (default: $AGENT_MODULE, else the built one)\n"
    "  --no-unload       end the process without unloading the module\n"
    "  -h, --help        this text\n"
    "\n"
    "commands:\n"
    "  initialize                 InitializeFunc\n"
    "  close                      CloseRpcFunc\n"
    "  trace TEXT [BYTES]         TraceOutput with TEXT as UTF-16; BYTES overrides the byte count\n"
    "  trace-critical TEXT [BYTES]\n"
    "                             TraceOutputCritical, likewise\n"
    "  verify-index PATH          KELMIndexFileVerification of the index file at PATH\n"
    "  verify-signature SIGNATURE DIGEST KEY-INDEX\n"
    "                             KELMSigVerification of the signature in file SIGNATURE over\n"
    "                             DIGEST (64 hex digits, or the name of a file holding the 32 bytes)\n"
    "                             with built-in key KEY-INDEX (0 or 1; any number is passed on)\n"
    "  device-status CODE STATUS  RpcGetNBDeviceStatusFunc with deviceCode CODE and deviceStatus STATUS\n"
    "  device-id ID               RpcDeviceIdExistFunc with deviceId ID\n"
    "  request CODE DATA          RpcAgentRequestFunc with requestCode CODE and the bytes of DATA as buffer\n"
    "                             (prints the buffer that comes back, in hexadecimal)\n"
    "  sleep MILLISECONDS         pause\n"
    "  wait                       pause until a line arrives on standard input\n"
    "\n"
    "Each command prints one line with the export it called and its result.\n";

struct Exports {
    decltype(&RpcGetNBDeviceStatusFunc) deviceStatus;
    decltype(&RpcDeviceIdExistFunc) deviceIdExist;
    decltype(&RpcAgentRequestFunc) agentRequest;
    decltype(&KELMIndexFileVerification) verifyIndex;
    decltype(&KELMSigVerification) verifySignature;
    decltype(&InitializeFunc) initialize;
    decltype(&CloseRpcFunc) close;
    decltype(&TraceOutput) trace;
    decltype(&TraceOutputCritical) traceCritical;
};

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string Utf16FromUtf8(const char* text) {
    std::u16string units;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    while (*bytes != 0) {
        unsigned int lead = *bytes;
        int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
        unsigned int codePoint = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        bool valid = extra >= 0;
        ++bytes;
        for (int i = 0; valid && i < extra; ++i, ++bytes) {
            if ((*bytes & 0xC0) != 0x80) valid = false;
            else codePoint = (codePoint << 6) | (*bytes & 0x3F);
        }
        if (!valid || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = 0xFFFD;
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            units += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            units += static_cast<char16_t>(codePoint);
        }
    }
    return units;
}

// UTF-16 text as the exports take it.
LPCWSTR WideText(const std::u16string& text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }

bool ReadWholeFile(const char* path, std::vector<unsigned char>* bytes) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    unsigned char chunk[65536];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + count);
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

// 64 hexadecimal digits, or else the name of a file whose bytes are the digest.
bool ReadDigest(const char* argument, std::vector<unsigned char>* digest) {
    size_t length = strlen(argument);
    if (length == 64 && strspn(argument, "0123456789abcdefABCDEF") == 64) {
        for (size_t i = 0; i < 64; i += 2) {
            char pair[3] = {argument[i], argument[i + 1], '\0'};
            digest->push_back(static_cast<unsigned char>(strtoul(pair, nullptr, 16)));
        }
        return true;
    }
    return ReadWholeFile(argument, digest);
}

bool ParseInt(const char* text, long long low, long long high, long long* value) {
    char* end = nullptr;
    long long parsed = strtoll(text, &end, 0);
    if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

template <typename Function>
bool Resolve(void* module, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(FindAgentExport(module, name));
    if (*function == nullptr) fprintf(stderr, "agent-host: the module does not export %s\n", name);
    return *function != nullptr;
}

// Runs the commands from argv[first] on; returns the process exit status.
int RunCommands(const Exports& exports, int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        std::string command = argv[i];
        auto argumentsLeft = [&](int needed) { return argc - i - 1 >= needed; };
        if (command == "initialize") {
            printf("InitializeFunc -> %d\n", exports.initialize());
        } else if (command == "close") {
            printf("CloseRpcFunc -> %d\n", exports.close());
        } else if (command == "trace" || command == "trace-critical") {
            if (!argumentsLeft(1)) {
                fprintf(stderr, "agent-host: %s needs TEXT\n", command.c_str());
                return 2;
            }
            std::u16string text = Utf16FromUtf8(argv[++i]);
            long long bytes = static_cast<long long>(text.size() * sizeof(char16_t));
            if (i + 1 < argc && ParseInt(argv[i + 1], INT32_MIN, INT32_MAX, &bytes)) ++i;
            if (bytes > static_cast<long long>(text.size() * sizeof(char16_t))) {
                // Never let the module read past the text it was given.
                text.resize((static_cast<size_t>(bytes) + 1) / 2, u'\0');
            }
            bool critical = command == "trace-critical";
            (critical ? exports.traceCritical : exports.trace)(static_cast<int>(bytes), text.data());
            printf("%s(%lld bytes) -> done\n", critical ? "TraceOutputCritical" : "TraceOutput", bytes);
        } else if (command == "verify-index") {
            if (!argumentsLeft(1)) {
                fprintf(stderr, "agent-host: verify-index needs PATH\n");
                return 2;
            }
            std::u16string path = Utf16FromUtf8(argv[++i]);
            printf("KELMIndexFileVerification(%s) -> %d\n", argv[i], exports.verifyIndex(WideText(path)));
        } else if (command == "verify-signature") {
            std::vector<unsigned char> signature;
            std::vector<unsigned char> digest;
            long long keyIndex = 0;
            if (!argumentsLeft(3)) {
                fprintf(stderr, "agent-host: verify-signature needs SIGNATURE DIGEST KEY-INDEX\n");
                return 2;
            }
            const char* signaturePath = argv[++i];
            const char* digestArgument = argv[++i];
            if (!ReadWholeFile(signaturePath, &signature)) {
                fprintf(stderr, "agent-host: cannot read the signature file %s\n", signaturePath);
                return 2;
            }
            if (!ReadDigest(digestArgument, &digest)) {
                fprintf(stderr, "agent-host: %s is neither 64 hex digits nor a readable file\n", digestArgument);
                return 2;
            }
            if (!ParseInt(argv[++i], INT32_MIN, INT32_MAX, &keyIndex)) {
                fprintf(stderr, "agent-host: KEY-INDEX must be a 32-bit integer\n");
                return 2;
            }
            BOOL verified = exports.verifySignature(signature.data(), static_cast<DWORD>(signature.size()), digest.data(),
                                                    static_cast<DWORD>(digest.size()), static_cast<int>(keyIndex));
            printf("KELMSigVerification(%zu-byte signature, %zu-byte digest, key %lld) -> %d\n", signature.size(),
                   digest.size(), keyIndex, verified);
        } else if (command == "device-status") {
            long long code = 0;
            long long status = 0;
            if (!argumentsLeft(2) || !ParseInt(argv[i + 1], INT32_MIN, INT32_MAX, &code) ||
                !ParseInt(argv[i + 2], INT32_MIN, INT32_MAX, &status)) {
                fprintf(stderr, "agent-host: device-status needs CODE and STATUS, 32-bit integers\n");
                return 2;
            }
            i += 2;
            int deviceStatus = static_cast<int>(status);
            BYTE reply = 0;
            BOOLEAN done = exports.deviceStatus(nullptr, static_cast<int>(code), &deviceStatus, &reply);
            printf("RpcGetNBDeviceStatusFunc(%lld) -> %d reply=%d deviceStatus=%d\n", code, done, reply, deviceStatus);
        } else if (command == "device-id") {
            if (!argumentsLeft(1)) {
                fprintf(stderr, "agent-host: device-id needs ID\n");
                return 2;
            }
            std::u16string deviceId = Utf16FromUtf8(argv[++i]);
            BYTE reply = 0;
            BOOLEAN done = exports.deviceIdExist(nullptr, WideText(deviceId), &reply);
            printf("RpcDeviceIdExistFunc(%s) -> %d reply=%d\n", argv[i], done, reply);
        } else if (command == "request") {
            long long code = 0;
            if (!argumentsLeft(2) || !ParseInt(argv[i + 1], INT32_MIN, INT32_MAX, &code)) {
                fprintf(stderr, "agent-host: request needs CODE (a 32-bit integer) and DATA\n");
                return 2;
            }
            const char* data = argv[i + 2];
            i += 2;
            std::vector<BYTE> buffer(data, data + strlen(data));
            int reply = 0;
            BOOLEAN done = exports.agentRequest(nullptr, static_cast<int>(code), static_cast<int>(buffer.size()),
                                                buffer.data(), &reply);
            printf("RpcAgentRequestFunc(%lld, %zu bytes) -> %d reply=%d buffer=", code, buffer.size(), done, reply);
            for (BYTE byte : buffer) printf("%02x", byte);
            printf("\n");
        } else if (command == "sleep") {
            long long milliseconds = 0;
            if (!argumentsLeft(1) || !ParseInt(argv[++i], 0, 3600000, &milliseconds)) {
                fprintf(stderr, "agent-host: sleep needs MILLISECONDS (0 to 3600000)\n");
                return 2;
            }
            SleepMilliseconds(static_cast<unsigned>(milliseconds));
        } else if (command == "wait") {
            printf("waiting for a line on standard input\n");
            fflush(stdout);
            char line[256];
            if (fgets(line, sizeof line, stdin) == nullptr) fprintf(stderr, "agent-host: standard input ended\n");
        } else {
            fprintf(stderr, "agent-host: unknown command '%s' (see --help)\n", command.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* modulePath = getenv("AGENT_MODULE");
    if (modulePath == nullptr || *modulePath == '\0') modulePath = AGENT_DEFAULT_MODULE;
    bool unload = true;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        std::string option = argv[first];
        if (option == "-h" || option == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (option == "--module" && first + 1 < argc) {
            modulePath = argv[++first];
        } else if (option == "--no-unload") {
            unload = false;
        } else {
            fprintf(stderr, "agent-host: unknown option '%s' (see --help)\n", option.c_str());
            return 2;
        }
    }
    if (first == argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    WriteOutputByLine();

    std::string loadError;
    void* module = LoadAgentModule(modulePath, &loadError);
    if (module == nullptr) {
        fprintf(stderr, "agent-host: cannot load %s: %s\n", modulePath, loadError.c_str());
        return 1;
    }
    printf("loaded %s\n", modulePath);
    Exports exports{};
    int status = 1;
    if (Resolve(module, "RpcGetNBDeviceStatusFunc", &exports.deviceStatus) &&
        Resolve(module, "RpcDeviceIdExistFunc", &exports.deviceIdExist) &&
        Resolve(module, "RpcAgentRequestFunc", &exports.agentRequest) &&
        Resolve(module, "KELMIndexFileVerification", &exports.verifyIndex) &&
        Resolve(module, "KELMSigVerification", &exports.verifySignature) &&
        Resolve(module, "InitializeFunc", &exports.initialize) && Resolve(module, "CloseRpcFunc", &exports.close) &&
        Resolve(module, "TraceOutput", &exports.trace) &&
        Resolve(module, "TraceOutputCritical", &exports.traceCritical)) {
        status = RunCommands(exports, argc, argv, first);
    }
    if (!unload) {
        printf("exiting with the module loaded\n");
        fflush(stdout);
        exit(status);
    }
    UnloadAgentModule(module);
    printf("unloaded\n");
    return status;
}
