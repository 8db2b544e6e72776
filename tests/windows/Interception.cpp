// Replacing the module's imports: a loader notification (documented for ntdll's LdrRegisterDllNotification)
// arrives after the module is mapped and its imports bound, before its entry point runs; the import address
// table is then rewritten for the functions below. The layouts are those of the PE format.
#include "Interception.h"

#include <winternl.h>

#include <string.h>

#include <mutex>

namespace {

struct DllNotificationData {  // the loaded and unloaded notifications share this layout
    ULONG Flags;
    const UNICODE_STRING* FullDllName;
    const UNICODE_STRING* BaseDllName;
    PVOID DllBase;
    ULONG SizeOfImage;
};
using DllNotificationFunction = VOID(CALLBACK*)(ULONG reason, const DllNotificationData* data, PVOID context);
using RegisterDllNotificationFunction = NTSTATUS(NTAPI*)(ULONG flags, DllNotificationFunction notification,
                                                         PVOID context, PVOID* cookie);
constexpr ULONG kDllLoaded = 1;

// Never destroyed: a module left loaded at exit still records its unload after the program's statics are gone.
std::mutex& RecordLock = *new std::mutex;
std::vector<RecordedCall>& Recorded = *new std::vector<RecordedCall>;
std::wstring InterceptedModule;

int ListeningLevel = -1;
PENABLECALLBACK ProviderCallback = nullptr;
PVOID ProviderContext = nullptr;
GUID ProviderId{};
REGHANDLE NextRegistration = 0x5100;

decltype(&RpcBindingFromStringBindingW) RealBindingFromStringBinding = nullptr;
decltype(&RpcBindingFree) RealBindingFree = nullptr;
decltype(&DeleteCriticalSection) RealDeleteCriticalSection = nullptr;

void Record(RecordedCall call) {
    std::lock_guard<std::mutex> lock(RecordLock);
    Recorded.push_back(std::move(call));
}

RecordedCall CallOf(RecordedCall::Kind kind) {
    RecordedCall call{};
    call.kind = kind;
    return call;
}

void Enable(int level) {
    if (ProviderCallback == nullptr) return;
    if (level < 0) {
        ProviderCallback(&ProviderId, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, nullptr, ProviderContext);
    } else {
        ProviderCallback(&ProviderId, EVENT_CONTROL_CODE_ENABLE_PROVIDER, static_cast<UCHAR>(level), 0, 0, nullptr,
                         ProviderContext);
    }
}

ULONG WINAPI RecordEventRegister(LPCGUID provider, PENABLECALLBACK callback, PVOID context, PREGHANDLE handle) {
    RecordedCall call = CallOf(RecordedCall::Kind::EventRegister);
    call.provider = *provider;
    *handle = NextRegistration++;
    call.registration = *handle;
    Record(call);
    ProviderId = *provider;
    ProviderCallback = callback;
    ProviderContext = context;
    // A session already listening tells the provider during the registration.
    if (ListeningLevel >= 0) Enable(ListeningLevel);
    return ERROR_SUCCESS;
}

ULONG WINAPI RecordEventSetInformation(REGHANDLE handle, EVENT_INFO_CLASS informationClass, PVOID information,
                                       ULONG length) {
    RecordedCall call = CallOf(RecordedCall::Kind::EventSetInformation);
    call.registration = handle;
    call.informationClass = static_cast<ULONG>(informationClass);
    const BYTE* bytes = static_cast<const BYTE*>(information);
    call.information.assign(bytes, bytes + length);
    Record(call);
    return ERROR_SUCCESS;
}

ULONG WINAPI RecordEventWriteTransfer(REGHANDLE handle, PCEVENT_DESCRIPTOR descriptor, LPCGUID, LPCGUID, ULONG count,
                                      PEVENT_DATA_DESCRIPTOR data) {
    RecordedCall call = CallOf(RecordedCall::Kind::EventWrite);
    call.registration = handle;
    call.event.descriptor = *descriptor;
    call.event.dataCount = count;
    for (ULONG i = 0; i < count; ++i) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(static_cast<ULONG_PTR>(data[i].Ptr));
        call.event.types.push_back(data[i].Reserved & 0xFF);
        call.event.data.emplace_back(bytes, bytes + data[i].Size);
    }
    Record(call);
    return ERROR_SUCCESS;
}

ULONG WINAPI RecordEventUnregister(REGHANDLE handle) {
    RecordedCall call = CallOf(RecordedCall::Kind::EventUnregister);
    call.registration = handle;
    Record(call);
    ProviderCallback = nullptr;
    ProviderContext = nullptr;
    return ERROR_SUCCESS;
}

RPC_STATUS RPC_ENTRY RecordBindingFromStringBinding(RPC_WSTR stringBinding, RPC_BINDING_HANDLE* binding) {
    RPC_STATUS status = RealBindingFromStringBinding(stringBinding, binding);
    RecordedCall call = CallOf(RecordedCall::Kind::BindingCreated);
    call.stringBinding = reinterpret_cast<const wchar_t*>(stringBinding);
    call.binding = status == RPC_S_OK ? *binding : nullptr;
    Record(call);
    return status;
}

RPC_STATUS RPC_ENTRY RecordBindingFree(RPC_BINDING_HANDLE* binding) {
    RecordedCall call = CallOf(RecordedCall::Kind::BindingFreed);
    call.binding = *binding;
    Record(call);
    return RealBindingFree(binding);
}

void WINAPI RecordDeleteCriticalSection(LPCRITICAL_SECTION section) {
    RecordedCall call = CallOf(RecordedCall::Kind::CriticalSectionDeleted);
    call.criticalSection = section;
    Record(call);
    RealDeleteCriticalSection(section);
}

struct Replacement {
    const char* name;
    void* function;
    void** real;  // where the bound import is kept, for those that go on to it
};

const Replacement kReplacements[] = {
    {"EventRegister", reinterpret_cast<void*>(RecordEventRegister), nullptr},
    {"EventSetInformation", reinterpret_cast<void*>(RecordEventSetInformation), nullptr},
    {"EventWriteTransfer", reinterpret_cast<void*>(RecordEventWriteTransfer), nullptr},
    {"EventUnregister", reinterpret_cast<void*>(RecordEventUnregister), nullptr},
    {"RpcBindingFromStringBindingW", reinterpret_cast<void*>(RecordBindingFromStringBinding),
     reinterpret_cast<void**>(&RealBindingFromStringBinding)},
    {"RpcBindingFree", reinterpret_cast<void*>(RecordBindingFree), reinterpret_cast<void**>(&RealBindingFree)},
    {"DeleteCriticalSection", reinterpret_cast<void*>(RecordDeleteCriticalSection),
     reinterpret_cast<void**>(&RealDeleteCriticalSection)},
};

void ReplaceSlot(ULONGLONG* slot, const Replacement& replacement) {
    DWORD protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) return;
    if (replacement.real != nullptr) *replacement.real = reinterpret_cast<void*>(*slot);
    *slot = reinterpret_cast<ULONGLONG>(replacement.function);
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

void ReplaceImports(BYTE* base, const Replacement* replacements, size_t count) {
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* headers = reinterpret_cast<IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         library->Name != 0; ++library) {
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + library->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            for (size_t i = 0; i < count; ++i) {
                if (strcmp(reinterpret_cast<const char*>(byName->Name), replacements[i].name) == 0) {
                    ReplaceSlot(&slots->u1.Function, replacements[i]);
                }
            }
        }
    }
}

VOID CALLBACK OnDllNotification(ULONG reason, const DllNotificationData* data, PVOID) {
    if (reason != kDllLoaded) return;
    std::wstring name(data->BaseDllName->Buffer, data->BaseDllName->Length / sizeof(wchar_t));
    if (_wcsicmp(name.c_str(), InterceptedModule.c_str()) == 0) {
        ReplaceImports(static_cast<BYTE*>(data->DllBase), kReplacements, sizeof kReplacements / sizeof kReplacements[0]);
    }
}

}  // namespace

std::wstring CapturedEvent::Message() const {
    if (data.size() < 3 || data[2].size() < sizeof(wchar_t)) return std::wstring();
    return std::wstring(reinterpret_cast<const wchar_t*>(data[2].data()), data[2].size() / sizeof(wchar_t) - 1);
}

bool InterceptModuleImports(const wchar_t* moduleName) {
    InterceptedModule = moduleName;
    auto registerNotification = reinterpret_cast<RegisterDllNotificationFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
    PVOID cookie = nullptr;
    return registerNotification != nullptr && registerNotification(0, OnDllNotification, nullptr, &cookie) == 0;
}

void ReplaceProgramImport(const char* name, void* function, void** real) {
    const Replacement replacement = {name, function, real};
    ReplaceImports(reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr)), &replacement, 1);
}

std::vector<RecordedCall> Drain() {
    std::lock_guard<std::mutex> lock(RecordLock);
    std::vector<RecordedCall> calls;
    calls.swap(Recorded);
    return calls;
}

std::vector<std::wstring> Messages(const std::vector<RecordedCall>& calls) {
    std::vector<std::wstring> messages;
    for (const RecordedCall& call : calls) {
        if (call.kind == RecordedCall::Kind::EventWrite) messages.push_back(call.event.Message());
    }
    return messages;
}

void SetListeningLevel(int level) {
    ListeningLevel = level;
    Enable(level);
}

void NotifyProvider(ULONG controlCode, UCHAR level) {
    if (ProviderCallback != nullptr) ProviderCallback(&ProviderId, controlCode, level, 0, 0, nullptr, ProviderContext);
}
