// For what a process does once (the module's provider registers on its first write): the statement of an
// EXPECT_EXIT runs in a copy of this test program started afresh for it, where no earlier test has run.
#pragma once

#include <string>

// Makes every later EXPECT_EXIT and ASSERT_EXIT of this process start such a copy.
void RunExitTestsInFreshProcesses();

// Ends such a copy with exit status 0, its platform call journal written to standard error one entry a line,
// after `first` when given; the test matches what it wrote.
[[noreturn]] void ExitPrintingJournal(const std::string& first = "");
