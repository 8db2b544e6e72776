// agent-service.exe under the service control manager: ServiceMain with its control handler, and installing
// and removing the service.
#pragma once

#include <string>

#include "ServiceRun.h"

// The name the service is installed under.
extern const wchar_t kServiceName[];

// Runs `run` as the service that the service control manager started this process for, and returns once it
// has stopped, with true. False when the process was not started by the service manager (it runs in a
// console then), or when the dispatcher failed, with the error in *error.
bool RunUnderServiceManager(ServiceRun* run, DWORD* error);

// Installs the service to start at boot as LocalSystem with this program and `arguments` as its command line;
// 0 or the exit status after printing why not.
int InstallService(const std::wstring& arguments);
// Stops the service if it runs and removes it; 0 or the exit status after printing why not.
int UninstallService();
