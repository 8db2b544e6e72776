// The one way module sources reach the Win32 API, and the few spellings that differ between the builds.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <evntprov.h>
#include <evntrace.h>
#include <wincrypt.h>
#include <bcrypt.h>
#include <rpc.h>
#include <rpcndr.h>
#include <ndr64types.h>
#define AGENT_TEXT(literal) L##literal
#ifdef __MINGW32__
// mingw-w64's EVENT_INFO_CLASS ends before the provider traits class, whose documented value is 2.
#define EventProviderSetTraits static_cast<EVENT_INFO_CLASS>(2)
#endif
#else
#include <pal/windows.h>
#define AGENT_TEXT(literal) u##literal
#endif

// The TraceLogging data descriptor types, for SDK headers that predate them.
#ifndef EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA
#define EVENT_DATA_DESCRIPTOR_TYPE_NONE 0
#define EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA 1
#define EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA 2
#endif

#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#endif

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif

// Exports are named in the .def file on Windows and in the version script elsewhere; outside Windows
// everything else is hidden.
#ifdef _WIN32
#define AGENT_EXPORT extern "C"
#else
#define AGENT_EXPORT extern "C" __attribute__((visibility("default")))
#endif
