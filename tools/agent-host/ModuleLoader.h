// What agent-host needs of the operating system: loading the module by path, finding its exports, pausing.
#pragma once

#include <string>

// The module beside this program: in the library folder of the tree it is installed in, or in its build tree;
// else the module's name, for the loader's search.
std::string DefaultAgentModule();
// The loaded module, or null with the reason in *error.
void* LoadAgentModule(const char* path, std::string* error);
// The file the loader found for `given`, which a name alone does not tell.
std::string LoadedModulePath(void* module, const std::string& given);
void* FindAgentExport(void* module, const char* name);
void UnloadAgentModule(void* module);

void SleepMilliseconds(unsigned milliseconds);
// Standard output written line by line, so that whoever reads it sees each result as it is printed.
void WriteOutputByLine();
