// agent-host's reasons on POSIX: a trace session in a sessions directory of this process (the platform's
// PAL_TRACE_PROCESS_SESSIONS_DIR), which the module's providers join besides the shared one, so that any
// user hears why a call failed while sessions of other users still hear this host.
#include "CallReasons.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Escaping.h"
#include "pal/host/tracelogging.h"
#include "pal/host/tracesession.h"

namespace {

constexpr char kModuleProvider[] = "KELMPylox";
constexpr char kRuntimeProvider[] = "WinPal-Rpc";
// Every line of the module (its failures are traced at level 4 too); the runtime's failures only.
constexpr UCHAR kModuleLevel = 4;
constexpr UCHAR kRuntimeLevel = 2;
// Events are in the session's buffer once the call that wrote them returned; the wait covers only the session
// taking a provider's first connection.
constexpr int kCollectWaitMs = 20;

struct Status {
    unsigned long code;
    const char* name;
    const char* text;
};

// The statuses the RPC runtime reports, with the names and messages of the Windows documentation.
const Status kStatuses[] = {
    {5, "ERROR_ACCESS_DENIED", "Access is denied."},
    {87, "ERROR_INVALID_PARAMETER", "The parameter is incorrect."},
    {1460, "ERROR_TIMEOUT", "This operation returned because the timeout period expired."},
    {1702, "RPC_S_INVALID_BINDING", "The binding handle is invalid."},
    {1703, "RPC_S_PROTSEQ_NOT_SUPPORTED", "The RPC protocol sequence is not supported."},
    {1717, "RPC_S_UNKNOWN_IF", "The interface is unknown."},
    {1722, "RPC_S_SERVER_UNAVAILABLE", "The RPC server is unavailable."},
    {1723, "RPC_S_SERVER_TOO_BUSY", "The RPC server is too busy to complete this operation."},
    {1726, "RPC_S_CALL_FAILED", "The remote procedure call failed."},
    {1727, "RPC_S_CALL_FAILED_DNE", "The remote procedure call failed and did not execute."},
    {1728, "RPC_S_PROTOCOL_ERROR", "A remote procedure call (RPC) protocol error occurred."},
    {1734, "RPC_X_INVALID_BOUND", "The array bounds are invalid."},
    {1745, "RPC_S_PROCNUM_OUT_OF_RANGE", "The procedure number is out of range."},
    {1780, "RPC_X_NULL_REF_POINTER", "A null reference pointer was passed to the stub."},
    {1783, "RPC_X_BAD_STUB_DATA", "The stub received bad data."},
};

std::string StatusText(const std::string& value) {
    char* end = nullptr;
    unsigned long code = strtoul(value.c_str(), &end, 10);
    if (end == value.c_str() || *end != '\0') return value;
    for (const Status& status : kStatuses) {
        if (status.code == code) return value + " (" + status.name + ": " + status.text + ")";
    }
    return value;
}

// One heard event as a line: the module's message as it is, the runtime's event with its fields.
std::string ReasonLine(const pal::TraceEventRecord& record) {
    pal::DecodedEvent decoded;
    std::string error;
    if (!pal::DecodeTraceLoggingEvent(record, &decoded, &error)) return "an event that does not decode: " + error;
    if (decoded.providerName == kModuleProvider && decoded.fields.size() == 1) {
        return TextWord(decoded.providerName) + ": " + TextQuoted(decoded.fields[0].value);
    }
    std::string line = TextWord(decoded.providerName) + " " + TextWord(decoded.eventName);
    for (const pal::DecodedField& field : decoded.fields) {
        bool text = (field.inType & 0x1F) <= 2;
        line += " " + TextWord(field.name) + "=" +
                (field.name == "status" ? StatusText(field.value) : text ? TextQuoted(field.value) : field.value);
    }
    return line;
}

}  // namespace

struct CallReasons::Listener {
    std::string directory;
    std::unique_ptr<pal::TraceSession> session;

    ~Listener() {
        session.reset();
        if (!directory.empty()) rmdir(directory.c_str());
    }
};

CallReasons::CallReasons() = default;
CallReasons::~CallReasons() = default;

bool CallReasons::Start(std::string* error) {
    auto listener = std::make_unique<Listener>();
    const char* temporary = getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
                          "/agent-host-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        *error = "cannot make a folder for the trace session in " + pattern.substr(0, pattern.rfind('/'));
        return false;
    }
    listener->directory = pattern;
    setenv("PAL_TRACE_PROCESS_SESSIONS_DIR", pattern.c_str(), 1);
    listener->session = pal::TraceSession::StartForThisProcess("agent-host-" + std::to_string(getpid()), error);
    if (listener->session == nullptr) return false;
    if (!listener->session->EnableProvider(pal::ProviderGuidFromName(kModuleProvider), kModuleLevel) ||
        !listener->session->EnableProvider(pal::ProviderGuidFromName(kRuntimeProvider), kRuntimeLevel)) {
        *error = "cannot enable the module's providers in the trace session";
        return false;
    }
    listener_ = std::move(listener);
    return true;
}

void CallReasons::Clear() {
    if (listener_ == nullptr) return;
    pal::TraceEventRecord record;
    while (listener_->session->NextEvent(&record, kCollectWaitMs)) {
    }
}

std::vector<std::string> CallReasons::Take() {
    std::vector<std::string> lines;
    if (listener_ == nullptr) return lines;
    pal::TraceEventRecord record;
    while (listener_->session->NextEvent(&record, kCollectWaitMs)) lines.push_back(ReasonLine(record));
    return lines;
}
