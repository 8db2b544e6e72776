// The agent interface's procedures: device status, device identifiers and general requests, with the fault modes.
#include "AgentProcedures.h"

#include <inttypes.h>
#include <stdio.h>

#include <chrono>
#include <string>

#include "PrintableText.h"
#include "ServiceLog.h"

namespace {

constexpr size_t kLoggedIdentifierUnits = 128;

}  // namespace

// Callers choose the identifier, so it is escaped: the log line stays one line of printable ASCII.
std::string PrintableIdentifier(const std::u16string& text) {
    if (text.size() <= kLoggedIdentifierUnits) return PrintableUnits(text);
    return PrintableUnits(text.substr(0, kLoggedIdentifierUnits)) + "...";
}

int32_t AgentProcedures::DeviceStatus(int32_t deviceCode, int32_t* deviceStatus) const {
    return registry_.FindStatus(deviceCode, deviceStatus) ? 1 : 0;
}

int32_t AgentProcedures::DeviceIdExist(const std::u16string& deviceId) const {
    return registry_.HasIdentifier(deviceId) ? 1 : 0;
}

int32_t AgentProcedures::Request(int32_t requestCode, uint8_t* buffer, size_t size) const {
    switch (requestCode) {
    case kRequestEcho: return static_cast<int32_t>(size);
    case kRequestTransform:
        for (size_t i = 0; i < size; ++i) buffer[i] ^= kTransformMask;
        return static_cast<int32_t>(size);
    case kRequestDeviceCount: {
        uint32_t count = static_cast<uint32_t>(registry_.DeviceCount());
        if (size >= 4) {
            for (int i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(count >> (8 * i));
        }
        return static_cast<int32_t>(count);
    }
    default: return kUnknownRequestResult;
    }
}

bool AgentProcedures::Delay() {
    std::unique_lock<std::mutex> lock(cancelMutex_);
    return !cancelled_.wait_for(lock, std::chrono::milliseconds(faults_.slowMs), [this] { return cancelling_; });
}

void AgentProcedures::Cancel() {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelling_ = true;
    cancelled_.notify_all();
}

// The linux server's procedure: the values as its NDR engine unmarshalled them.
#ifndef _WIN32
namespace {

constexpr uint32_t kProcnumOutOfRange = 1745;
constexpr uint32_t kBadStubData = 1783;  // what a call whose values do not fit its procedure is answered with

using Kind = pal::RpcValue::Kind;

bool HasShape(const std::vector<pal::RpcValue>& values, std::initializer_list<Kind> kinds) {
    if (values.size() != kinds.size()) return false;
    size_t i = 0;
    for (Kind kind : kinds) {
        if (values[i++].kind != kind) return false;
    }
    return true;
}

bool HasShapeOf(uint16_t opnum, const std::vector<pal::RpcValue>& values) {
    switch (opnum) {
    case AgentRpcOpnum_GetNBDeviceStatus: return HasShape(values, {Kind::Long, Kind::Long});
    case AgentRpcOpnum_DeviceIdExist: return HasShape(values, {Kind::WideString});
    case AgentRpcOpnum_AgentRequest: return HasShape(values, {Kind::Long, Kind::Long, Kind::ByteArray});
    default: return false;
    }
}

pal::RpcValue LongValue(int32_t number) {
    pal::RpcValue value;
    value.kind = Kind::Long;
    value.number = number;
    return value;
}

// The buffer's contents are the caller's data and stay out of the log; only its size is shown.
std::string Describe(uint16_t opnum, const std::vector<pal::RpcValue>& values) {
    char text[128];
    switch (opnum) {
    case AgentRpcOpnum_GetNBDeviceStatus:
        snprintf(text, sizeof text, "RpcGetNBDeviceStatus(deviceCode=%" PRId32 ", deviceStatus=%" PRId32 ")",
                 values[0].number, values[1].number);
        return text;
    case AgentRpcOpnum_DeviceIdExist: return "RpcDeviceIdExist(deviceId=\"" + PrintableIdentifier(values[0].text) + "\")";
    default:
        snprintf(text, sizeof text, "RpcAgentRequest(requestCode=%" PRId32 ", bufferSize=%" PRId32 ")",
                 values[0].number, values[1].number);
        return text;
    }
}

}  // namespace

pal::RpcProcedureReply AgentProcedures::Compute(uint16_t opnum, std::vector<pal::RpcValue>& in) const {
    pal::RpcProcedureReply reply;
    if (opnum == AgentRpcOpnum_GetNBDeviceStatus) {
        int32_t status = in[1].number;
        reply.result = DeviceStatus(in[0].number, &status);
        reply.outValues.push_back(LongValue(status));
    } else if (opnum == AgentRpcOpnum_DeviceIdExist) {
        reply.result = DeviceIdExist(in[0].text);
    } else {
        // The buffer is [in, out]: worked on where the request was received, and sent back from there.
        pal::RpcBytes& buffer = in[2].bytes;
        reply.result = Request(in[0].number, buffer.data(), buffer.size());
        if (faults_.wrongArrayCount) reply.arrayCountOverride = static_cast<int64_t>(buffer.size()) + 1;
    }
    return reply;
}

pal::RpcProcedureReply AgentProcedures::Answer(uint16_t opnum, std::vector<pal::RpcValue>& inValues,
                                               const pal::RpcCaller& caller) {
    uint64_t call = NextCall();
    pal::RpcProcedureReply reply;
    if (opnum >= AGENT_RPC_PROCEDURE_COUNT) {
        LogEvent("call %" PRIu64 " from pid %d uid %u: unknown opnum %u, fault %u", call, static_cast<int>(caller.pid),
                 static_cast<unsigned>(caller.uid), static_cast<unsigned>(opnum), kProcnumOutOfRange);
        reply.faultStatus = kProcnumOutOfRange;
        return reply;
    }
    if (!HasShapeOf(opnum, inValues)) {
        LogEvent("call %" PRIu64 " from pid %d uid %u: opnum %u with values that do not fit it, fault %u", call,
                 static_cast<int>(caller.pid), static_cast<unsigned>(caller.uid), static_cast<unsigned>(opnum),
                 kBadStubData);
        reply.faultStatus = kBadStubData;
        return reply;
    }
    if (verbose_) {
        LogEvent("call %" PRIu64 " from pid %d uid %u: %s", call, static_cast<int>(caller.pid),
                 static_cast<unsigned>(caller.uid), Describe(opnum, inValues).c_str());
    }
    // A call still waiting when the service stops is not answered: its caller sees the connection end.
    if (faults_.slowMs > 0 && !Delay()) {
        if (verbose_) LogEvent("call %" PRIu64 ": not answered, the service is stopping", call);
        reply.dropConnection = true;
        return reply;
    }
    if (faults_.dropConnection) {
        if (verbose_) LogEvent("call %" PRIu64 ": dropping the connection (fault mode)", call);
        reply.dropConnection = true;
        return reply;
    }
    if (faults_.faultStatus[opnum] != 0) {
        if (verbose_) LogEvent("call %" PRIu64 ": fault %u (fault mode)", call, faults_.faultStatus[opnum]);
        reply.faultStatus = faults_.faultStatus[opnum];
        return reply;
    }
    reply = Compute(opnum, inValues);
    if (verbose_) {
        LogEvent("call %" PRIu64 ": result %" PRId32 "%s", call, reply.result,
                 reply.arrayCountOverride >= 0 ? " with a wrong array count (fault mode)" : "");
    }
    return reply;
}
#endif
