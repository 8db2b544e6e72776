// Test entry: every test process gets a private trace sessions directory, removed at the end.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "ScratchDirectory.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Static, so that it is also removed when a test ends a copy of this program with exit().
    static ScratchDirectory sessions("agent-test");
    if (sessions.Path().empty()) return 1;
    setenv("PAL_TRACE_SESSIONS_DIR", sessions.Path().c_str(), 1);
    return RUN_ALL_TESTS();
}
