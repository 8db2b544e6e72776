// Whether the module's process detach comes from the process ending rather than from FreeLibrary.
#pragma once

// Set by DllMain at process detach when the loader says the process is ending, before the at-exit list runs.
// The process's other threads are gone by then, and a lock or a runtime's state that one of them held stays
// held for good: from then on the module waits on nothing, and what the system reclaims with the process is
// left to it.
void MarkProcessTerminating();
bool ProcessIsTerminating();
