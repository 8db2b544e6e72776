// The module's life in a host: load and unload lines, the two exports without work, teardown order.
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ModuleHost.h"
#include "TraceCapture.h"
#include "pal_testing.h"

namespace {

const char kLoadLine[] = "[dllmain] OstrevanAgent RPC Client module V1.1 loaded! :12";
const char kUnloadLine[] = "[dllmain] OstrevanAgent RPC Client module V1.1 unloaded! :19";

void ExpectModuleLine(const CapturedEvent& event, const char* message) {
    EXPECT_EQ(event.Message(), message);
    EXPECT_EQ(event.Level(), TRACE_LEVEL_CRITICAL);
    EXPECT_EQ(event.Id(), 17);
    EXPECT_EQ(event.decoded.providerName, "KELMPylox");
    EXPECT_EQ(event.decoded.eventName, "SwAgt");
    ASSERT_EQ(event.decoded.fields.size(), 1u);
    EXPECT_EQ(event.decoded.fields[0].name, "msg");
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) return i;
    }
    return std::string::npos;
}

// The address in the journal line "InitializeCriticalSection 0x...".
std::string ArgumentOf(const std::string& line) { return line.substr(line.find(' ') + 1); }

// TraceLock is the first critical section the module initialises; at unload the provider must be
// unregistered before it is deleted, and nothing may follow its deletion.
void ExpectUnregisterBeforeTraceLockDeleted(const std::vector<std::string>& journal) {
    size_t created = IndexOf(journal, "InitializeCriticalSection");
    ASSERT_NE(created, std::string::npos);
    std::string traceLock = ArgumentOf(journal[created]);
    size_t registered = IndexOf(journal, "EventRegister");
    ASSERT_NE(registered, std::string::npos);
    EXPECT_LT(created, registered) << "the static initialiser runs before DllMain traces";
    size_t unregistered = IndexOf(journal, "EventUnregister");
    size_t deleted = IndexOf(journal, "DeleteCriticalSection " + traceLock);
    ASSERT_NE(unregistered, std::string::npos);
    ASSERT_NE(deleted, std::string::npos);
    EXPECT_LT(unregistered, deleted);
    EXPECT_EQ(deleted, journal.size() - 1) << "TraceLock is the last object to go";
}

TEST(ModuleLifetime, LoadAndUnloadWriteExactlyTheTwoLines) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    pal::testing::JournalBegin();
    {
        LoadedModule module;
        ASSERT_TRUE(module.IsLoaded()) << module.Error();
        // A thread starting and ending while the module is loaded traces nothing.
        std::thread([] {}).join();
        module.Unload();
    }
    pal::testing::JournalEnd();
    EXPECT_FALSE(IsModuleMapped()) << "dlclose must really unload the module";

    std::vector<CapturedEvent> events = capture.Drain();
    ASSERT_EQ(events.size(), 2u);
    ExpectModuleLine(events[0], kLoadLine);
    ExpectModuleLine(events[1], kUnloadLine);
    ExpectUnregisterBeforeTraceLockDeleted(pal::testing::JournalEntries());
}

TEST(ModuleLifetime, ProcessExitWithoutUnloadWritesTheSameLinesAndTeardown) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    std::string journalPath = std::string(getenv("PAL_TRACE_SESSIONS_DIR")) + "/exit-journal";
    setenv("PAL_JOURNAL_FILE", journalPath.c_str(), 1);
    ChildProcess host({AGENT_HOST_PATH, "--no-unload", "initialize"});
    host.CloseInput();
    int exitStatus = host.Wait();
    unsetenv("PAL_JOURNAL_FILE");
    ASSERT_EQ(exitStatus, 0) << host.Output() << host.ErrorOutput();

    std::vector<CapturedEvent> events = capture.Drain();
    ASSERT_EQ(events.size(), 2u);
    ExpectModuleLine(events[0], kLoadLine);
    ExpectModuleLine(events[1], kUnloadLine);

    std::ifstream journalFile(journalPath);
    std::vector<std::string> journal;
    for (std::string line; std::getline(journalFile, line);) journal.push_back(line);
    ExpectUnregisterBeforeTraceLockDeleted(journal);
}

TEST(ModuleLifetime, LoadLineIsWrittenWithoutListenerOnlyAsRegistration) {
    pal::testing::JournalBegin();
    LoadedModule module;
    ASSERT_TRUE(module.IsLoaded()) << module.Error();
    module.Unload();
    pal::testing::JournalEnd();
    std::vector<std::string> journal = pal::testing::JournalEntries();
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string& line) { return line.rfind("EventRegister", 0) == 0; }),
              1);
    EXPECT_EQ(IndexOf(journal, "EventWriteTransfer"), std::string::npos) << "nobody listens";
    ExpectUnregisterBeforeTraceLockDeleted(journal);
}

TEST(ModuleLifetime, FailedRegistrationIsSilentAndStillUnregistersAtTeardown) {
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    pal::testing::SetFault("EventRegister", 1, ERROR_NOT_ENOUGH_MEMORY);
    pal::testing::JournalBegin();
    {
        LoadedModule module;
        ASSERT_TRUE(module.IsLoaded()) << module.Error();
        auto traceOutput = module.Get<void(int, const void*)>("TraceOutput");
        std::u16string text = u"after a failed registration";
        traceOutput(static_cast<int>(text.size() * 2), text.data());
    }
    pal::testing::JournalEnd();
    EXPECT_EQ(pal::testing::FaultHits("EventRegister"), 1u);
    pal::testing::ClearFaults();

    EXPECT_TRUE(capture.Drain().empty());
    std::vector<std::string> journal = pal::testing::JournalEntries();
    EXPECT_EQ(IndexOf(journal, "EventSetInformation"), std::string::npos);
    EXPECT_EQ(IndexOf(journal, "EventWriteTransfer"), std::string::npos);
    ExpectUnregisterBeforeTraceLockDeleted(journal);
}

TEST(ModuleLifetime, InitializeAndCloseAnswerAndTraceNothing) {
    LoadedModule module;
    ASSERT_TRUE(module.IsLoaded()) << module.Error();
    TraceCapture capture(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture.Started()) << capture.Error();
    auto initialize = module.Get<int()>("InitializeFunc");
    auto close = module.Get<int()>("CloseRpcFunc");
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(close, nullptr);
    pal::testing::JournalBegin();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(initialize(), 1);
        EXPECT_EQ(close(), 0);
    }
    pal::testing::JournalEnd();
    EXPECT_TRUE(pal::testing::JournalEntries().empty()) << "no lock, no trace, no binding";
    EXPECT_TRUE(capture.Drain().empty());
}

// The names between "global:" and "local:" of the version script.
std::vector<std::string> VersionScriptNames(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> names;
    std::string word;
    bool global = false;
    while (in >> word) {
        if (word == "global:") {
            global = true;
        } else if (word == "local:") {
            global = false;
        } else if (global) {
            names.push_back(word.substr(0, word.find(';')));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the EXPORTS section of the module definition, each the first word of its line.
std::vector<std::string> ModuleDefinitionNames(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> names;
    std::string line;
    bool exports = false;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        std::string word = line.substr(start, line.find_first_of(" \t", start) - start);
        if (start == 0) {
            exports = word == "EXPORTS";
        } else if (exports) {
            names.push_back(word);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModuleLifetime, ExportsExactlyTheNineFunctions) {
    std::string command = "nm -D --defined-only " + std::string(AGENT_MODULE_PATH) + " | awk '{print $3}'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> names;
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string name(line);
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    pclose(pipe);
    std::sort(names.begin(), names.end());
    std::vector<std::string> versionScript = VersionScriptNames(AGENT_MODULE_VERSION_SCRIPT);
    EXPECT_EQ(versionScript.size(), 9u) << AGENT_MODULE_VERSION_SCRIPT;
    EXPECT_EQ(names, versionScript);
    EXPECT_EQ(ModuleDefinitionNames(AGENT_MODULE_DEFINITION), versionScript)
        << "the windows build exports what " AGENT_MODULE_DEFINITION " lists";
}

}  // namespace
