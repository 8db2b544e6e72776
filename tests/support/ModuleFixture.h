// The fixture of the suites that call the module's exports: the module loaded afresh for each test, a trace
// session on its provider, and a private directory for what the test sets up. Nothing of the platform layer's
// handles and heap blocks is live when the module has been loaded, nor once it has been unloaded; in between,
// each export the test's own thread calls releases what it obtained, but for the bindings the module keeps.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ModuleHost.h"
#include "ScratchDirectory.h"
#include "TraceCapture.h"

class ModuleFixture : public ::testing::Test {
protected:
    explicit ModuleFixture(const std::string& directoryStem) : directory_(directoryStem) {}

    // Starts the session, then loads the module and takes its load line. A derived fixture points the
    // platform's settings into directory_ before calling it.
    void SetUp() override;
    // Unloads the module, then ends the session.
    void TearDown() override;

    // Messages of the events traced since the last call. The module writes its events before its export
    // returns, so they are already waiting in the session.
    std::vector<std::string> Traced() { return Messages(capture_->Drain()); }

    // What the platform layer has handed out in this process and not had back.
    struct Live {
        size_t handles;  // other than bindings
        size_t bindings;
        size_t blocks;
    };
    static Live LiveNow();
    // Nothing obtained since `before` is live after `after` returned, but for the module's bindings: its current
    // endpoint's and its legacy one's, kept until it is unloaded. Checked for calls on the test's own thread only,
    // as other threads' calls may be in flight; a test that calls from other threads checks once they have ended.
    void ExpectReleasedSince(const Live& before, const char* after) const;

    ScratchDirectory directory_;
    std::unique_ptr<TraceCapture> capture_;
    std::unique_ptr<LoadedModule> module_;

private:
    void ExpectNothingLive(const char* after) const;

    const std::thread::id testThread_ = std::this_thread::get_id();
};
