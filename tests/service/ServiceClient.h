// A client of agent-service that calls the procedures the way the module does: bindings made from string
// bindings, and each call guarded so that a raised exception comes back as its status.
#pragma once

#include <stdint.h>

#include <string>

#include "BindingHandle.h"
#include "pal/rpc.h"

struct CallOutcome {
    RPC_STATUS status = -1;  // 0 when the call completed, else the code of the exception it raised
    int32_t result = 0;
};

// A binding to one endpoint, made as the module makes its bindings.
class ServiceBinding {
public:
    explicit ServiceBinding(const std::string& endpoint) : binding_(endpoint) {}

    RPC_STATUS CreationStatus() const { return binding_.status(); }

    CallOutcome GetNBDeviceStatus(int32_t deviceCode, int32_t* deviceStatus);
    CallOutcome DeviceIdExist(const std::u16string& deviceId);
    CallOutcome AgentRequest(int32_t requestCode, int32_t bufferSize, uint8_t* buffer);

private:
    BindingHandle binding_;
};
