// The DLL's own test program for the windows build, run under Wine by the test command:
//   agent-windows-tests [GoogleTest options] --module DLL --service EXE --cases DIR --scratch DIR
#include <windows.h>

#include <stdio.h>

#include <gtest/gtest.h>

#include "AgentModule.h"
#include "Interception.h"

namespace {

const wchar_t kModuleName[] = L"KelmOVServiceAgent.dll";

bool ReadSettings(int argc, wchar_t** argv) {
    TestSettings& settings = Settings();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::wstring option = argv[i];
        if (option == L"--module") settings.module = argv[i + 1];
        else if (option == L"--service") settings.service = argv[i + 1];
        else if (option == L"--cases") settings.cases = argv[i + 1];
        else if (option == L"--scratch") settings.scratch = argv[i + 1];
        else return false;
    }
    return !settings.module.empty() && !settings.service.empty() && !settings.cases.empty() &&
           !settings.scratch.empty();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The options left after GoogleTest's, as UTF-16.
    std::vector<std::wstring> wide;
    for (int i = 0; i < argc; ++i) {
        int size = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
        std::wstring text(static_cast<size_t>(size > 0 ? size - 1 : 0), L'\0');
        MultiByteToWideChar(CP_ACP, 0, argv[i], -1, &text[0], size);
        wide.push_back(text);
    }
    std::vector<wchar_t*> pointers;
    for (std::wstring& text : wide) pointers.push_back(&text[0]);
    if (!ReadSettings(argc, pointers.data())) {
        fprintf(stderr, "usage: agent-windows-tests [GoogleTest options] --module DLL --service EXE --cases DIR "
                        "--scratch DIR\n");
        return 2;
    }
    if (!InterceptModuleImports(kModuleName)) {
        fprintf(stderr, "agent-windows-tests: no loader notifications on this system\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
