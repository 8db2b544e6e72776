// The call gate behind every platform operation: injected faults and the call journal, set by the test controls,
// and the layer's settings. A build without AGENT_TEST_CONTROLS has no controls: its gate never fails or journals.
//
// Built with AGENT_TEST_CONTROLS, child processes (the host CLI run by a test) take the controls from the
// environment too, when the layer loads:
//   PAL_FAULTS="Operation:nth:code[:persistent|:raise|:pause],..."   code in decimal or 0x hexadecimal;
//                                                      with pause, the call waits `code` milliseconds, then runs
//   PAL_JOURNAL_FILE=path                              journal lines appended to path
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pal/host/descriptor.h"
#include "internal.h"
#include "mutex.h"
#include "pal/rpc.h"

namespace pal {
namespace {

#ifdef AGENT_TEST_CONTROLS
using gate::FaultAction;
#else
enum class FaultAction { Fail, FailFromThere, Raise, Pause };
#endif

struct Fault {
    unsigned callsLeft = 0;  // calls to let through before the fault fires
    uint32_t code = 0;
    FaultAction action = FaultAction::Fail;
    bool armed = false;
    unsigned hits = 0;
};

// Never destroyed: the module's teardown runs after the C library has run its exit handlers.
struct Controls {
    pal::Mutex mutex;
    std::map<std::string, Fault> faults GUARDED_BY(mutex);
    bool recording GUARDED_BY(mutex) = false;
    std::vector<std::string> journal GUARDED_BY(mutex);
    Descriptor journalFile GUARDED_BY(mutex);

#ifdef AGENT_TEST_CONTROLS
    void UpdateActive() REQUIRES(mutex) { gate::active.store(recording || !faults.empty(), std::memory_order_release); }
#endif
};

#ifdef AGENT_TEST_CONTROLS
void Arm(Fault& fault, unsigned nth, uint32_t code, FaultAction action) {
    fault.callsLeft = nth > 0 ? nth - 1 : 0;
    fault.code = code;
    fault.action = action;
    fault.armed = true;
    fault.hits = 0;
}

FaultAction ActionNamed(const char* mode) {
    if (strcmp(mode, "persistent") == 0) return FaultAction::FailFromThere;
    if (strcmp(mode, "raise") == 0) return FaultAction::Raise;
    if (strcmp(mode, "pause") == 0) return FaultAction::Pause;
    return FaultAction::Fail;
}

void LoadFaultsFromEnvironment(Controls& controls) REQUIRES(controls.mutex) {
    const char* faults = getenv("PAL_FAULTS");
    if (faults == nullptr) return;
    std::string all(faults);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        char name[128];
        unsigned nth = 0;
        char code[32];
        char mode[16] = "";
        int fields = sscanf(item.c_str(), "%127[^:]:%u:%31[^:]:%15s", name, &nth, code, mode);
        if (fields < 3 || nth == 0) {
            fprintf(stderr, "PAL_FAULTS: ignoring malformed entry '%s'\n", item.c_str());
            continue;
        }
        Arm(controls.faults[name], nth, static_cast<uint32_t>(strtoul(code, nullptr, 0)),
            fields == 4 ? ActionNamed(mode) : FaultAction::Fail);
    }
}

void LoadJournalFromEnvironment(Controls& controls) REQUIRES(controls.mutex) {
    const char* path = getenv("PAL_JOURNAL_FILE");
    if (path == nullptr || *path == '\0') return;
    controls.journalFile.Reset(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    controls.recording = controls.journalFile.Valid();
}
#endif

Controls& GetControls() {
    static Controls* controls = [] {
        auto* created = new Controls;
        pal::MutexLock lock(created->mutex);
#ifdef AGENT_TEST_CONTROLS
        LoadFaultsFromEnvironment(*created);
        LoadJournalFromEnvironment(*created);
        created->UpdateActive();
#endif
        return created;
    }();
    return *controls;
}

#ifdef AGENT_TEST_CONTROLS
// When the layer loads, before any module that imports it: the controls from the environment are in place
// before the first call.
const bool controlsLoaded = (GetControls(), true);
#endif

void Record(Controls& controls, const std::string& line) REQUIRES(controls.mutex) {
    if (controls.journalFile.Valid()) {
        std::string withNewline = line + "\n";
        ssize_t ignored = write(controls.journalFile.Get(), withNewline.data(), withNewline.size());
        (void)ignored;
    }
    controls.journal.push_back(line);
}

}  // namespace

bool CallGate(const char* operation, uint32_t* code, const char* format, ...) {
    Controls& controls = GetControls();
    pal::MutexLock lock(controls.mutex);
    bool fails = false;
    bool raise = false;
    unsigned pauseMs = 0;
    auto found = controls.faults.find(operation);
    if (found != controls.faults.end() && found->second.armed) {
        Fault& fault = found->second;
        if (fault.callsLeft > 0) {
            --fault.callsLeft;
        } else if (fault.action == FaultAction::Pause) {
            ++fault.hits;
            pauseMs = fault.code;
            fault.armed = false;
        } else {
            fails = true;
            raise = fault.action == FaultAction::Raise;
            ++fault.hits;
            *code = fault.code;
            if (fault.action != FaultAction::FailFromThere) fault.armed = false;
        }
    }
    if (controls.recording) {
        std::string line = operation;
        if (format != nullptr) {
            char arguments[256];
            va_list list;
            va_start(list, format);
            vsnprintf(arguments, sizeof arguments, format, list);
            va_end(list);
            line += ' ';
            line += arguments;
        }
        if (fails) {
            char failure[40];
            snprintf(failure, sizeof failure, raise ? " -> raise 0x%x" : " -> fault 0x%x", *code);
            line += failure;
        }
        Record(controls, line);
    }
    if (raise) {
        lock.Unlock();
        throw StructuredException(*code, __builtin_return_address(0));
    }
    if (pauseMs > 0) {
        lock.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return fails;
}

const char* Setting(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

#ifdef AGENT_TEST_CONTROLS
namespace gate {

std::atomic<bool> active{false};

void ArmFault(const std::string& operation, unsigned nth, uint32_t code, FaultAction action) {
    Controls& controls = GetControls();
    pal::MutexLock lock(controls.mutex);
    Arm(controls.faults[operation], nth, code, action);
    controls.UpdateActive();
}

void ClearFaults() {
    Controls& controls = GetControls();
    pal::MutexLock lock(controls.mutex);
    controls.faults.clear();
    controls.UpdateActive();
}

unsigned FaultHits(const std::string& operation) {
    Controls& controls = GetControls();
    pal::MutexLock lock(controls.mutex);
    auto found = controls.faults.find(operation);
    return found == controls.faults.end() ? 0 : found->second.hits;
}

void BeginJournal() {
    Controls& controls = GetControls();
    pal::MutexLock lock(controls.mutex);
    controls.journal.clear();
    controls.recording = true;
    controls.UpdateActive();
}

void EndJournal() {
    Controls& controls = GetControls();
    pal::MutexLock lock(controls.mutex);
    controls.recording = controls.journalFile.Valid();
    controls.UpdateActive();
}

std::vector<std::string> JournalEntries() {
    Controls& controls = GetControls();
    pal::MutexLock lock(controls.mutex);
    return controls.journal;
}

}  // namespace gate
#endif

}  // namespace pal
