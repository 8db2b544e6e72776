// What agent-host needs of the operating system: loading the module by path, finding its exports, pausing.
#pragma once

#include <string>

// The loaded module, or null with the reason in *error.
void* LoadAgentModule(const char* path, std::string* error);
void* FindAgentExport(void* module, const char* name);
void UnloadAgentModule(void* module);

void SleepMilliseconds(unsigned milliseconds);
// Standard output written line by line, so that whoever reads it sees each result as it is printed.
void WriteOutputByLine();
