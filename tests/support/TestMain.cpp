// Test entry: every test process gets a private trace sessions directory, removed at the end.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    char directory[] = "/tmp/agent-test-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    setenv("PAL_TRACE_SESSIONS_DIR", directory, 1);
    int result = RUN_ALL_TESTS();
    nftw(directory, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return result;
}
