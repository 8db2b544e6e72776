// The three procedures of the interface for the Windows RPC runtime: the server stubs unmarshal each call and
// call these with the interface definition's types; what they compute is AgentProcedures'. A fault mode ends
// the call with a structured exception, which the runtime sends back as a fault.
#include "ServerProcedures.h"

#include <inttypes.h>

#include <string>

#include "AgentRpcInterface.h"
#include "ServiceLog.h"

namespace {

AgentProcedures* Procedures = nullptr;
size_t MaxRequest = 0;

const char* const kProcedureNames[AGENT_RPC_PROCEDURE_COUNT] = {"RpcGetNBDeviceStatus", "RpcDeviceIdExist",
                                                                "RpcAgentRequest"};

unsigned long CallerProcess(handle_t binding) {
    unsigned long pid = 0;
    if (I_RpcBindingInqLocalClientPID(binding, &pid) != RPC_S_OK) return 0;
    return pid;
}

// The stub data of a request as NDR 2.0 lays it out: the fixed arguments, then a conformant array's count
// and elements, or a string's maximum count, offset, actual count and units.
constexpr size_t kNdrScalar = 4;

size_t DeviceIdRequestSize(const wchar_t* deviceId) {
    size_t units = 0;
    while (deviceId[units] != L'\0') ++units;
    return 3 * kNdrScalar + (units + 1) * sizeof(wchar_t);
}

size_t AgentRequestSize(long bufferSize) { return 3 * kNdrScalar + static_cast<size_t>(bufferSize); }

// Logs the call when verbose, then refuses a request over the size bound, as ncalrpc does not, and applies
// the slow and fault-status modes: returns the status to raise, or 0 to go on and answer. No C++ object of
// the caller's frame may be live when it raises.
RPC_STATUS BeginCall(handle_t binding, AgentRpcOpnum opnum, const std::string& arguments, size_t requestSize,
                     uint64_t* call) {
    *call = Procedures->NextCall();
    if (Procedures->Verbose()) {
        LogEvent("call %" PRIu64 " from pid %lu: %s(%s)", *call, CallerProcess(binding), kProcedureNames[opnum],
                 arguments.c_str());
    }
    if (requestSize > MaxRequest) {
        if (Procedures->Verbose()) {
            LogEvent("call %" PRIu64 ": refused, %zu bytes of request over the bound of %zu", *call, requestSize,
                     MaxRequest);
        }
        return RPC_S_OUT_OF_MEMORY;
    }
    const FaultModes& faults = Procedures->Faults();
    if (faults.slowMs > 0 && !Procedures->Delay()) {
        if (Procedures->Verbose()) LogEvent("call %" PRIu64 ": not answered, the service is stopping", *call);
        return RPC_S_CALL_CANCELLED;
    }
    if (faults.faultStatus[opnum] != 0) {
        if (Procedures->Verbose()) LogEvent("call %" PRIu64 ": fault %u (fault mode)", *call, faults.faultStatus[opnum]);
        return faults.faultStatus[opnum];
    }
    return RPC_S_OK;
}

void EndCall(uint64_t call, long result) {
    if (Procedures->Verbose()) LogEvent("call %" PRIu64 ": result %ld", call, result);
}

RPC_STATUS BeginDeviceStatus(handle_t binding, long deviceCode, long deviceStatus, uint64_t* call) {
    return BeginCall(binding, AgentRpcOpnum_GetNBDeviceStatus,
                     "deviceCode=" + std::to_string(deviceCode) + ", deviceStatus=" + std::to_string(deviceStatus),
                     2 * kNdrScalar, call);
}

RPC_STATUS BeginDeviceIdExist(handle_t binding, const wchar_t* deviceId, uint64_t* call) {
    return BeginCall(binding, AgentRpcOpnum_DeviceIdExist,
                     "deviceId=\"" + PrintableIdentifier(reinterpret_cast<const char16_t*>(deviceId)) + "\"",
                     DeviceIdRequestSize(deviceId), call);
}

RPC_STATUS BeginAgentRequest(handle_t binding, long requestCode, long bufferSize, uint64_t* call) {
    // The buffer's contents are the caller's data and stay out of the log.
    return BeginCall(binding, AgentRpcOpnum_AgentRequest,
                     "requestCode=" + std::to_string(requestCode) + ", bufferSize=" + std::to_string(bufferSize),
                     AgentRequestSize(bufferSize), call);
}

}  // namespace

void ServeThrough(AgentProcedures* procedures, size_t maxRequest) {
    Procedures = procedures;
    MaxRequest = maxRequest;
}

long RpcGetNBDeviceStatus(handle_t binding, long deviceCode, long* deviceStatus) {
    uint64_t call = 0;
    RPC_STATUS refused = BeginDeviceStatus(binding, deviceCode, *deviceStatus, &call);
    if (refused != RPC_S_OK) RpcRaiseException(refused);
    int32_t status = *deviceStatus;
    long result = Procedures->DeviceStatus(deviceCode, &status);
    *deviceStatus = status;
    EndCall(call, result);
    return result;
}

long RpcDeviceIdExist(handle_t binding, const wchar_t* deviceId) {
    uint64_t call = 0;
    RPC_STATUS refused = BeginDeviceIdExist(binding, deviceId, &call);
    if (refused != RPC_S_OK) RpcRaiseException(refused);
    long result = Procedures->DeviceIdExist(reinterpret_cast<const char16_t*>(deviceId));
    EndCall(call, result);
    return result;
}

long RpcAgentRequest(handle_t binding, long requestCode, long bufferSize, unsigned char* buffer) {
    uint64_t call = 0;
    RPC_STATUS refused = BeginAgentRequest(binding, requestCode, bufferSize, &call);
    if (refused != RPC_S_OK) RpcRaiseException(refused);
    // The stub has checked the array against bufferSize, which is therefore not negative.
    long result = Procedures->Request(requestCode, buffer, static_cast<size_t>(bufferSize));
    EndCall(call, result);
    return result;
}
