// The interface's procedures as the Windows RPC runtime calls them, over the service's AgentProcedures.
#pragma once

#include "AgentProcedures.h"

// The procedures that the runtime's server stubs call answer through `procedures` from now on.
void ServeThrough(AgentProcedures* procedures);
