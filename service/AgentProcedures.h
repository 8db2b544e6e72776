// What the three procedures of the agent interface mean, over the device registry, and the fault modes for tests.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "AgentRpcInterface.h"
#include "DeviceRegistry.h"
#ifndef _WIN32
#include "pal/host/rpcserver.h"
#endif

// Request codes of RpcAgentRequest.
enum AgentRequestCode : int32_t {
    kRequestEcho = 1,         // buffer unchanged; result bufferSize
    kRequestTransform = 2,    // every byte XOR 0x5A; result bufferSize
    kRequestDeviceCount = 3,  // device count little-endian into bytes 0-3 when bufferSize >= 4; result the count
};
constexpr int32_t kUnknownRequestResult = -1;  // any other code; buffer unchanged
constexpr uint8_t kTransformMask = 0x5A;

// Faults a test can ask for. On one call they apply in this order: the delay, then the dropped connection,
// then the fault status, then the wrong array count.
struct FaultModes {
    bool refuseInterface = false;  // binds answered as for an unknown interface
    // Non-zero: answer that opnum with a fault of this status.
    uint32_t faultStatus[AGENT_RPC_PROCEDURE_COUNT] = {};
    bool wrongArrayCount = false;  // RpcAgentRequest answers with bufferSize + 1 as its array count
    uint32_t slowMs = 0;           // wait this long before answering
    bool dropConnection = false;   // close the connection instead of answering
};

// A caller's identifier for the log: one line of printable ASCII, escaped and cut short.
std::string PrintableIdentifier(const std::u16string& text);

class AgentProcedures {
public:
    AgentProcedures(const DeviceRegistry& registry, const FaultModes& faults, bool verbose)
        : registry_(registry), faults_(faults), verbose_(verbose) {}

    // What each procedure computes, whichever server unmarshalled the call.
    int32_t DeviceStatus(int32_t deviceCode, int32_t* deviceStatus) const;
    int32_t DeviceIdExist(const std::u16string& deviceId) const;
    int32_t Request(int32_t requestCode, uint8_t* buffer, size_t size) const;

#ifndef _WIN32
    // The server's procedure: called on the server's worker threads, several at once.
    pal::RpcProcedureReply Answer(uint16_t opnum, std::vector<pal::RpcValue>& inValues,
                                  const pal::RpcCaller& caller);
#endif

    const FaultModes& Faults() const { return faults_; }
    bool Verbose() const { return verbose_; }
    // Numbers the calls for the log, from 1.
    uint64_t NextCall() { return ++callCount_; }

    // Waits out the slow mode's delay; false when Cancel cut it short.
    bool Delay();
    // Ends the waits of slow calls, unanswered, so that stopping the server does not wait them out.
    void Cancel();

private:
#ifndef _WIN32
    pal::RpcProcedureReply Compute(uint16_t opnum, std::vector<pal::RpcValue>& inValues) const;
#endif

    const DeviceRegistry& registry_;
    const FaultModes faults_;
    const bool verbose_;
    std::atomic<uint64_t> callCount_{0};
    std::mutex cancelMutex_;
    std::condition_variable cancelled_;
    bool cancelling_ = false;
};
