// Test entry: every test process gets a private trace sessions directory and private key stores, removed at the
// end, so that no test reads or writes the machine's own (a root run would otherwise fill /var/lib/agent-keys).
#include <stdlib.h>

#include <gtest/gtest.h>

#include "ScratchDirectory.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Static, so that it is also removed when a test ends a copy of this program with exit().
    static ScratchDirectory sessions("agent-test");
    if (sessions.Path().empty()) return 1;
    setenv("PAL_TRACE_SESSIONS_DIR", sessions.Path().c_str(), 1);
    static ScratchDirectory keyStores("agent-test-keys");
    if (keyStores.Path().empty()) return 1;
    setenv("PAL_USER_KEYSTORE", keyStores.MakeDirectory("user").c_str(), 0);
    setenv("PAL_MACHINE_KEYSTORE", keyStores.MakeDirectory("machine").c_str(), 0);
    return RUN_ALL_TESTS();
}
