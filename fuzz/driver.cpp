// The libFuzzer entry points, over the harness of fuzzer.h.
#include "fuzzer.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) { return FuzzerInitialize(argc, argv); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzerTestOneInput(data, size); }
