// The fixture of the suites that call the module's exports: the module loaded afresh for each test, a trace
// session on its provider, and a private directory for what the test sets up.
#pragma once

#include <memory>
#include <string>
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
    // returns, so they are already waiting in the session: the quiet period only has to see that none follows.
    std::vector<std::string> Traced() { return Messages(capture_->Drain(50)); }

    ScratchDirectory directory_;
    std::unique_ptr<TraceCapture> capture_;
    std::unique_ptr<LoadedModule> module_;
};
