// The interface's procedures as the Windows RPC runtime calls them, over the service's AgentProcedures.
#pragma once

#include "AgentProcedures.h"

// The procedures that the runtime's server stubs call answer through `procedures` from now on, refusing a
// request whose stub data is over `maxRequest` bytes.
void ServeThrough(AgentProcedures* procedures, size_t maxRequest);
