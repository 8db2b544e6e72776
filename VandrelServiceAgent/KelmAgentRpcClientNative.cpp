// The three service exports.
#include "AgentExports.h"

BOOLEAN RpcGetNBDeviceStatusFunc(void*, int, int*, BYTE*) { return 0; }

BOOLEAN RpcDeviceIdExistFunc(void*, LPCWSTR, BYTE*) { return 0; }

BOOLEAN RpcAgentRequestFunc(void*, int, int, BYTE*, int*) { return 0; }
