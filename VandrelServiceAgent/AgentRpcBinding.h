// The one-time creation of an endpoint's binding handle, shared by the current and the legacy endpoint.
#pragma once

#include "Win32Api.h"

// Creates `handle` for `endpoint` over local RPC with mutual authentication of the server, tracing the outcome
// under `traceSource` and `operationName`, and registers its release for unload. A failed creation leaves
// the handle null; it is never tried again.
void CreateEndpointBinding(LPCWSTR traceSource, LPCWSTR operationName, LPCWSTR endpoint, RPC_BINDING_HANDLE* handle,
                           void (*releaseAtUnload)(void));

// Frees `handle` if it holds a binding and sets it to null.
void ReleaseEndpointBinding(RPC_BINDING_HANDLE* handle);
