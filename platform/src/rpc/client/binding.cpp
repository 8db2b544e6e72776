// String bindings, binding handles and their authentication info: compose, parse, validate, free.
//
// A string binding reads [object-uuid@]protseq:[network-address][[endpoint=]endpoint[,option=value...]]. A
// backslash makes the next character literal, so compose escapes '@', ':', '[', ']', ',', '=' and '\' in the
// object UUID, protocol sequence, network address and endpoint; the options string is passed as written.
// Only "ncalrpc" to this machine is served: an empty network address, "localhost", a loopback address or this
// host's name. No ncalrpc options are honoured here, so any option is refused rather than silently dropped.
//
// Authentication: RPC_C_AUTHN_WINNT and RPC_C_AUTHN_DEFAULT, at levels RPC_C_AUTHN_LEVEL_DEFAULT to
// RPC_C_AUTHN_LEVEL_PKT_PRIVACY, map to the server's peer credentials. The server principal is a user name or a
// numeric uid; before the first call on each connection the server process's uid must equal it. An unknown user
// name gives RPC_S_INVALID_AUTH_IDENTITY; so does a non-null explicit identity, since a process here has only
// its own. Mutual authentication asked for in the QOS without a principal gives RPC_S_INVALID_ARG.
// RPC_C_AUTHN_NONE removes the check.
#include <arpa/inet.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "mutex.h"
#include "rpc/client/client.h"
#include "rpc/ncalrpc.h"

namespace pal::rpc {
namespace {

using Bindings = Handles<BindingState, HandleKind::Binding>;

constexpr char16_t kEscape = u'\\';

bool IsReserved(char16_t c) {
    return c == u'@' || c == u':' || c == u'[' || c == u']' || c == u',' || c == u'=' || c == kEscape;
}

void AppendEscaped(const WCHAR* text, std::u16string* out) {
    for (; *text != 0; ++text) {
        if (IsReserved(*text)) out->push_back(kEscape);
        out->push_back(*text);
    }
}

// Position of the first unescaped `wanted` at or after `from`, or npos.
size_t FindUnescaped(const std::u16string& text, char16_t wanted, size_t from) {
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == kEscape) {
            ++i;
        } else if (text[i] == wanted) {
            return i;
        }
    }
    return std::u16string::npos;
}

// Removes the escapes; false for a backslash that escapes nothing.
bool Unescape(const std::u16string& text, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == kEscape) {
            if (++i == text.size()) return false;
        }
        out->push_back(text[i]);
    }
    return true;
}

struct StringBindingParts {
    std::u16string objectUuid;
    std::u16string protseq;
    std::u16string networkAddress;
    std::u16string endpoint;
    std::vector<std::u16string> options;
};

RPC_STATUS ParseStringBinding(const std::u16string& text, StringBindingParts* parts) {
    size_t colon = FindUnescaped(text, u':', 0);
    if (colon == std::u16string::npos) return RPC_S_INVALID_STRING_BINDING;
    size_t at = FindUnescaped(text, u'@', 0);
    size_t protseqStart = 0;
    if (at != std::u16string::npos && at < colon) {
        if (!Unescape(text.substr(0, at), &parts->objectUuid)) return RPC_S_INVALID_STRING_BINDING;
        protseqStart = at + 1;
    }
    if (!Unescape(text.substr(protseqStart, colon - protseqStart), &parts->protseq)) {
        return RPC_S_INVALID_STRING_BINDING;
    }
    size_t open = FindUnescaped(text, u'[', colon + 1);
    size_t addressEnd = open == std::u16string::npos ? text.size() : open;
    std::u16string address = text.substr(colon + 1, addressEnd - colon - 1);
    if (FindUnescaped(address, u']', 0) != std::u16string::npos || !Unescape(address, &parts->networkAddress)) {
        return RPC_S_INVALID_STRING_BINDING;
    }
    if (open == std::u16string::npos) return RPC_S_OK;
    size_t close = FindUnescaped(text, u']', open + 1);
    if (close != text.size() - 1) return RPC_S_INVALID_STRING_BINDING;
    std::u16string inside = text.substr(open + 1, close - open - 1);
    if (FindUnescaped(inside, u'[', 0) != std::u16string::npos) return RPC_S_INVALID_STRING_BINDING;
    std::vector<std::u16string> items;
    for (size_t start = 0;;) {
        size_t comma = FindUnescaped(inside, u',', start);
        items.push_back(inside.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start));
        if (comma == std::u16string::npos) break;
        start = comma + 1;
    }
    std::u16string endpoint = items[0];
    // A view of a literal, never destroyed: a thread may still parse a binding while the process exits.
    constexpr std::u16string_view kEndpointKeyword = u"endpoint=";
    if (endpoint.compare(0, kEndpointKeyword.size(), kEndpointKeyword) == 0) {
        endpoint.erase(0, kEndpointKeyword.size());
    }
    if (FindUnescaped(endpoint, u'=', 0) != std::u16string::npos || !Unescape(endpoint, &parts->endpoint)) {
        return RPC_S_INVALID_STRING_BINDING;
    }
    for (size_t i = 1; i < items.size(); ++i) {
        size_t equals = FindUnescaped(items[i], u'=', 0);
        if (equals == std::u16string::npos || equals == 0) return RPC_S_INVALID_STRING_BINDING;
        parts->options.push_back(items[i]);
    }
    return RPC_S_OK;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// The 8-4-4-4-12 hexadecimal form.
bool ParseUuid(const std::u16string& text, GUID* uuid) {
    if (text.size() != 36) return false;
    uint8_t bytes[16];
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i++] != u'-') return false;
            continue;
        }
        int high = HexDigit(text[i]);
        int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) return false;
        bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    uuid->Data1 = static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    uuid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    uuid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    memcpy(uuid->Data4, bytes + 8, 8);
    return true;
}

bool IsNilUuid(const GUID& uuid) {
    static const GUID kNil{};
    return memcmp(&uuid, &kNil, sizeof uuid) == 0;
}

std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool IsThisMachine(const std::string& address) {
    if (address.empty()) return true;
    std::string lower = LowerAscii(address);
    if (lower == "localhost" || lower == "127.0.0.1" || lower == "::1") return true;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    std::string name = LowerAscii(host);
    return lower == name || (name.find('.') != std::string::npos && lower == name.substr(0, name.find('.')));
}

// A user name or a numeric uid.
RPC_STATUS ResolvePrincipal(const std::string& principal, uid_t* uid) {
    bool numeric = !principal.empty() && principal.size() <= 10 &&
                   principal.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
        unsigned long long value = strtoull(principal.c_str(), nullptr, 10);
        if (value >= static_cast<uid_t>(-1)) return RPC_S_INVALID_AUTH_IDENTITY;
        *uid = static_cast<uid_t>(value);
        return RPC_S_OK;
    }
    std::vector<char> buffer(4096);
    for (;;) {
        struct passwd entry;
        struct passwd* found = nullptr;
        int error = getpwnam_r(principal.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return RPC_S_INVALID_AUTH_IDENTITY;
        *uid = found->pw_uid;
        return RPC_S_OK;
    }
}

}  // namespace

std::shared_ptr<BindingState> FindBinding(RPC_BINDING_HANDLE handle) {
    if (handle == nullptr) return nullptr;
    return Bindings::Find(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace pal::rpc

using namespace pal::rpc;

RPC_STATUS RPC_ENTRY RpcStringBindingComposeW(RPC_WSTR ObjUuid, RPC_WSTR ProtSeq, RPC_WSTR NetworkAddr,
                                              RPC_WSTR Endpoint, RPC_WSTR Options, RPC_WSTR* StringBinding) {
    std::string protseqText;
    std::string endpointText;
    if (ProtSeq != nullptr) pal::Utf8FromUtf16(ProtSeq, &protseqText);
    if (Endpoint != nullptr) pal::Utf8FromUtf16(Endpoint, &endpointText);
    uint32_t fault;
    if (PAL_CALL_GATE("RpcStringBindingComposeW", &fault, "%s %s", protseqText.c_str(), endpointText.c_str())) {
        return static_cast<RPC_STATUS>(fault);
    }
    auto given = [](RPC_WSTR text) { return text != nullptr && text[0] != 0; };
    if (given(ObjUuid)) {
        GUID ignored;
        if (!ParseUuid(ObjUuid, &ignored)) return RPC_S_INVALID_STRING_UUID;
    }
    if (StringBinding == nullptr) return RPC_S_OK;
    *StringBinding = nullptr;
    std::u16string text;
    try {
        if (given(ObjUuid)) {
            AppendEscaped(ObjUuid, &text);
            text.push_back(u'@');
        }
        if (given(ProtSeq)) AppendEscaped(ProtSeq, &text);
        text.push_back(u':');
        if (given(NetworkAddr)) AppendEscaped(NetworkAddr, &text);
        if (given(Endpoint) || given(Options)) {
            text.push_back(u'[');
            if (given(Endpoint)) AppendEscaped(Endpoint, &text);
            if (given(Options)) {
                text.push_back(u',');
                text.append(Options);
            }
            text.push_back(u']');
        }
    } catch (const std::bad_alloc&) {
        return RPC_S_OUT_OF_MEMORY;
    }
    auto* result = static_cast<WCHAR*>(malloc((text.size() + 1) * sizeof(WCHAR)));
    if (result == nullptr) return RPC_S_OUT_OF_MEMORY;
    memcpy(result, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    pal::live::BlockObtained();
    *StringBinding = result;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String) {
    uint32_t fault;
    if (PAL_CALL_GATE("RpcStringFreeW", &fault, "%p", String != nullptr ? static_cast<void*>(*String) : nullptr)) {
        return static_cast<RPC_STATUS>(fault);
    }
    if (String == nullptr) return RPC_S_INVALID_ARG;
    if (*String != nullptr) {
        free(*String);
        pal::live::BlockReleased();
    }
    *String = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingW(RPC_WSTR StringBinding, RPC_BINDING_HANDLE* Binding) {
    std::string bindingText;
    if (StringBinding != nullptr) pal::Utf8FromUtf16(StringBinding, &bindingText);
    uint32_t fault;
    if (PAL_CALL_GATE("RpcBindingFromStringBindingW", &fault, "%s", bindingText.c_str())) {
        return static_cast<RPC_STATUS>(fault);
    }
    if (Binding == nullptr) return RPC_S_INVALID_ARG;
    *Binding = nullptr;
    if (StringBinding == nullptr) return RPC_S_INVALID_STRING_BINDING;
    try {
        StringBindingParts parts;
        RPC_STATUS status = ParseStringBinding(StringBinding, &parts);
        if (status != RPC_S_OK) return status;
        auto binding = std::make_shared<BindingState>();
        if (!parts.objectUuid.empty()) {
            if (!ParseUuid(parts.objectUuid, &binding->object)) return RPC_S_INVALID_STRING_UUID;
            binding->hasObject = !IsNilUuid(binding->object);
        }
        if (parts.protseq.empty()) return RPC_S_INVALID_RPC_PROTSEQ;
        if (parts.protseq != u"ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
        std::string address;
        if (!pal::Utf8FromUtf16(parts.networkAddress.c_str(), &address) || !IsThisMachine(address)) {
            return RPC_S_INVALID_NET_ADDR;
        }
        if (!parts.options.empty()) return RPC_S_INVALID_STRING_BINDING;
        // A NUL inside the name would cut it short of what the caller meant.
        if (parts.endpoint.find(u'\0') != std::u16string::npos ||
            !pal::Utf8FromUtf16(parts.endpoint.c_str(), &binding->endpoint)) {
            return RPC_S_INVALID_ENDPOINT_FORMAT;
        }
        std::string ignored;
        std::string path;
        status = EndpointSocketPath(NcalrpcDirectory(false, &ignored), binding->endpoint, &path);
        if (status != RPC_S_OK) return status;

        uintptr_t handle = Bindings::Insert(std::move(binding));
        if (handle == 0) return RPC_S_OUT_OF_MEMORY;
        *Binding = reinterpret_cast<RPC_BINDING_HANDLE>(handle);
        return RPC_S_OK;
    } catch (const std::bad_alloc&) {
        return RPC_S_OUT_OF_MEMORY;
    }
}

RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* Binding) {
    uint32_t fault;
    if (PAL_CALL_GATE("RpcBindingFree", &fault, "%p", Binding != nullptr ? *Binding : nullptr)) {
        return static_cast<RPC_STATUS>(fault);
    }
    if (Binding == nullptr || *Binding == nullptr) return RPC_S_INVALID_BINDING;
    std::shared_ptr<BindingState> binding = Bindings::Remove(reinterpret_cast<uintptr_t>(*Binding));
    if (binding == nullptr) return RPC_S_INVALID_BINDING;
    {
        pal::MutexLock lock(binding->mutex);
        binding->freed = true;
    }
    DropIdleConnections(*binding);
    *Binding = nullptr;
    return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE Binding, RPC_WSTR ServerPrincName, ULONG AuthnLevel,
                                              ULONG AuthnSvc, RPC_AUTH_IDENTITY_HANDLE AuthIdentity, ULONG AuthzSvc,
                                              RPC_SECURITY_QOS* SecurityQos) {
    std::string principal;
    bool validPrincipal = ServerPrincName == nullptr || pal::Utf8FromUtf16(ServerPrincName, &principal);
    uint32_t fault;
    if (PAL_CALL_GATE("RpcBindingSetAuthInfoExW", &fault, "%p %s %u %u", Binding,
                      validPrincipal ? principal.c_str() : "(invalid name)", AuthnLevel, AuthnSvc)) {
        return static_cast<RPC_STATUS>(fault);
    }
    std::shared_ptr<BindingState> binding = FindBinding(Binding);
    if (binding == nullptr) return RPC_S_INVALID_BINDING;
    bool checkPrincipal = false;
    uid_t uid = 0;
    if (AuthnSvc != RPC_C_AUTHN_NONE) {
        if (AuthnSvc != RPC_C_AUTHN_WINNT && AuthnSvc != RPC_C_AUTHN_DEFAULT) return RPC_S_UNKNOWN_AUTHN_SERVICE;
        if (AuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY) return RPC_S_UNKNOWN_AUTHN_LEVEL;
        if (AuthzSvc != RPC_C_AUTHZ_NONE && AuthzSvc != RPC_C_AUTHZ_DEFAULT) return RPC_S_UNKNOWN_AUTHZ_SERVICE;
        if (AuthIdentity != nullptr) return RPC_S_INVALID_AUTH_IDENTITY;
        bool mutual = false;
        if (SecurityQos != nullptr) {
            if (SecurityQos->Version != RPC_C_SECURITY_QOS_VERSION ||
                (SecurityQos->Capabilities & ~RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH) != 0) {
                return RPC_S_INVALID_ARG;
            }
            mutual = (SecurityQos->Capabilities & RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH) != 0;
        }
        if (!validPrincipal) return RPC_S_INVALID_AUTH_IDENTITY;
        if (principal.empty()) {
            if (mutual) return RPC_S_INVALID_ARG;
        } else {
            RPC_STATUS status = ResolvePrincipal(principal, &uid);
            if (status != RPC_S_OK) return status;
            checkPrincipal = true;
        }
    }
    {
        pal::MutexLock lock(binding->mutex);
        binding->checkPrincipal = checkPrincipal;
        binding->principalUid = uid;
        ++binding->authGeneration;
    }
    DropIdleConnections(*binding);
    return RPC_S_OK;
}
