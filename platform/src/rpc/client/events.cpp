// The RPC runtime's own trace provider: self-describing (TraceLogging) events, so that any consumer decodes them.
// Registered on first use and never unregistered; it writes without the call gate, as the platform's own.
#include "rpc/client/events.h"

#include <pwd.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "etw/provider/provider.h"
#include "rpc/wire/pdu.h"

namespace pal::rpc {
namespace {

constexpr GUID kRuntimeProvider = {0x22c38148, 0xf3c1, 0x5013, {0xe5, 0x4d, 0x7b, 0x31, 0x30, 0x1e, 0x67, 0x10}};
constexpr UCHAR kTraceLoggingChannel = 11;
constexpr UCHAR kInAnsiString = 2;
constexpr UCHAR kInUInt32 = 8;
constexpr UCHAR kLevelError = 2;
constexpr UCHAR kLevelInformation = 4;

REGHANDLE RuntimeProvider() {
    static std::once_flag registered;
    static REGHANDLE handle = 0;
    std::call_once(registered, [] { pal::etw::RegisterProvider(&kRuntimeProvider, nullptr, nullptr, &handle); });
    return handle;
}

// One event: its metadata (name, then each field's name and type) and its values, in the TraceLogging layout.
class RuntimeEvent {
public:
    explicit RuntimeEvent(const char* name) {
        Append(&metadata_, "\0\0\0", 3);  // size, filled in at the end; no tags
        Append(&metadata_, name, strlen(name) + 1);
    }
    RuntimeEvent& Text(const char* field, const std::string& value) {
        Field(field, kInAnsiString);
        Append(&values_, value.c_str(), value.size() + 1);
        return *this;
    }
    RuntimeEvent& Number(const char* field, uint32_t value) {
        Field(field, kInUInt32);
        Append(&values_, &value, sizeof value);
        return *this;
    }
    void Write(USHORT id, UCHAR level) {
        REGHANDLE provider = RuntimeProvider();
        if (provider == 0) return;
        // Never destroyed: a thread may still fail a call while the process exits.
        static const std::vector<unsigned char>& traits = *[] {
            auto* bytes = new std::vector<unsigned char>{0, 0};
            Append(bytes, kRuntimeProviderName, sizeof kRuntimeProviderName);
            (*bytes)[0] = static_cast<unsigned char>(bytes->size());
            return bytes;
        }();
        metadata_[0] = static_cast<unsigned char>(metadata_.size() & 0xFF);
        metadata_[1] = static_cast<unsigned char>(metadata_.size() >> 8);
        EVENT_DESCRIPTOR descriptor = {id, 0, kTraceLoggingChannel, level, 0, 0, 0};
        EVENT_DATA_DESCRIPTOR data[3] = {};
        const std::vector<unsigned char>* parts[3] = {&traits, &metadata_, &values_};
        const UCHAR types[3] = {EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA,
                                EVENT_DATA_DESCRIPTOR_TYPE_NONE};
        for (int i = 0; i < 3; ++i) {
            data[i].Ptr = reinterpret_cast<uintptr_t>(parts[i]->data());
            data[i].Size = static_cast<ULONG>(parts[i]->size());
            data[i].Reserved = types[i];
        }
        pal::etw::WriteEvent(provider, &descriptor, 3, data);
    }

private:
    static void Append(std::vector<unsigned char>* out, const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        out->insert(out->end(), bytes, bytes + size);
    }
    void Field(const char* name, UCHAR type) {
        Append(&metadata_, name, strlen(name) + 1);
        metadata_.push_back(type);
    }

    std::vector<unsigned char> metadata_;
    std::vector<unsigned char> values_;
};

std::string UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::to_string(uid);
    }
    return found->pw_name;
}

}  // namespace

void TraceConnectFailed(const std::string& endpoint, const std::string& socketPath, uint32_t status, int error) {
    RuntimeEvent("ConnectFailed")
        .Text("endpoint", endpoint)
        .Text("socket", socketPath)
        .Number("status", status)
        .Text("reason", strerror(error))
        .Write(1, kLevelError);
}

void TraceServerIdentity(const std::string& endpoint, uid_t server, uid_t principal, uint32_t status) {
    RuntimeEvent("ServerIdentity")
        .Text("endpoint", endpoint)
        .Text("serverUser", UserName(server))
        .Number("serverUid", server)
        .Text("principal", UserName(principal))
        .Number("principalUid", principal)
        .Number("status", status)
        .Write(2, status == 0 ? kLevelInformation : kLevelError);
}

void TraceBindRefused(const std::string& endpoint, uint32_t status) {
    RuntimeEvent("BindRefused").Text("endpoint", endpoint).Number("status", status).Write(3, kLevelError);
}

void TraceFaultReceived(const std::string& endpoint, uint16_t opnum, uint32_t status, uint32_t wireStatus) {
    RuntimeEvent event("FaultReceived");
    event.Text("endpoint", endpoint).Number("opnum", opnum).Number("status", status).Number("wireStatus", wireStatus);
    if (pdu::IsNcaWithoutRpcStatus(wireStatus)) {
        event.Text("note", "an NCA status without an RPC status, passed on as it is");
    }
    event.Write(4, kLevelError);
}

}  // namespace pal::rpc
