// What every harness provides: one input format each. Only driver.cpp knows the fuzzing engine; replay.cpp
// feeds a corpus to the same harness in the plain test run.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Once, before the first input; 0 on success.
int FuzzerInitialize(int* argc, char*** argv);
// One input. A harness that finds output it must not produce aborts, so the engine keeps the input.
int FuzzerTestOneInput(const uint8_t* data, size_t size);
