// The event provider inside the platform: for the platform's own providers, which register and write without the
// call gate, so that they never show among the calls a module makes or fail with the faults a test sets for it.
#pragma once

#include "pal/evntprov.h"

namespace pal::etw {

ULONG RegisterProvider(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                       PREGHANDLE RegHandle);
ULONG WriteEvent(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, ULONG UserDataCount,
                 PEVENT_DATA_DESCRIPTOR UserData);

}  // namespace pal::etw
