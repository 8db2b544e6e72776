// The help of every tool and of the service fits a terminal of 80 columns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace {

TEST(HelpText, FitsIn80Columns) {
    const std::vector<std::vector<std::string>> commands = {
        {AGENT_HOST_PATH, "--help"},
        {AGENT_TRACE_PATH, "--help"},
        {AGENT_SIGN_PATH, "--help"},
        {AGENT_SIGN_PATH, "index", "--help"},
        {AGENT_SIGN_PATH, "sign", "--help"},
        {AGENT_SIGN_PATH, "table-entry", "--help"},
        {AGENT_SIGN_PATH, "verify", "--help"},
        {AGENT_SERVICE_PATH, "--help"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(testing::PrintToString(command));
        ChildProcess tool(command);
        ASSERT_EQ(tool.Wait(), 0) << tool.ErrorOutput();
        const std::string& help = tool.Output();
        EXPECT_GT(help.size(), 200u);
        for (size_t start = 0, end; start < help.size(); start = end + 1) {
            end = help.find('\n', start);
            if (end == std::string::npos) end = help.size();
            EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
        }
    }
}

}  // namespace
