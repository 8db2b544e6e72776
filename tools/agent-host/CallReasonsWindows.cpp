// agent-host's reasons on Windows: the module's trace reaches only a trace session that an administrator (or a
// member of the performance-log group) starts, so none is started here.
#include "CallReasons.h"

struct CallReasons::Listener {};

CallReasons::CallReasons() = default;
CallReasons::~CallReasons() = default;

bool CallReasons::Start(std::string* error) {
    *error = "reasons need a trace session of providers KELMPylox and the RPC runtime, started by an administrator";
    return false;
}

void CallReasons::Clear() {}

std::vector<std::string> CallReasons::Take() { return {}; }
