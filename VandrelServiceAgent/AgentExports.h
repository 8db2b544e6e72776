// The module's nine exported functions, as a host calls them.
#pragma once

#include "Win32Api.h"

AGENT_EXPORT int CloseRpcFunc(void);
AGENT_EXPORT int InitializeFunc(void);
AGENT_EXPORT BOOL KELMIndexFileVerification(LPCWSTR path);
AGENT_EXPORT BOOL KELMSigVerification(const BYTE* signature, DWORD signatureLength, const BYTE* digest,
                                      DWORD digestLength, int keyIndex);
AGENT_EXPORT BOOLEAN RpcAgentRequestFunc(void* reserved, int requestCode, int bufferSize, BYTE* buffer, int* reply);
AGENT_EXPORT BOOLEAN RpcDeviceIdExistFunc(void* reserved, LPCWSTR deviceId, BYTE* reply);
AGENT_EXPORT BOOLEAN RpcGetNBDeviceStatusFunc(void* reserved, int deviceCode, int* deviceStatus, BYTE* reply);
AGENT_EXPORT void TraceOutput(int length, const void* text);
AGENT_EXPORT void TraceOutputCritical(int length, const void* text);
