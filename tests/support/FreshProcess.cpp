// Tests of what a process does once, each in a fresh copy of the test program.
#include "FreshProcess.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "pal_testing.h"

void RunExitTestsInFreshProcesses() {
    // "threadsafe" runs the statement in a newly executed program, not in a fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

void ExitPrintingJournal(const std::string& first) {
    if (!first.empty()) fprintf(stderr, "%s\n", first.c_str());
    for (const std::string& line : pal::testing::JournalEntries()) fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
    exit(0);
}
