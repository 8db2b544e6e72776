// What a module could leave behind in its host process: handles, threads, TLS slots, vectored exception
// handlers and heap blocks, counted as the process sees them.
#pragma once

#include <windows.h>

#include <stddef.h>

#include <string>

struct ProcessFootprint {
    DWORD handles = 0;
    size_t threads = 0;
    DWORD lowestFreeTlsSlot = 0;
    size_t vectoredHandlers = 0;
    size_t heapBlocks = 0;  // busy blocks over every heap of the process

    static ProcessFootprint Take();
    std::string Describe() const;
};
