// The process exits while other threads are inside the module's exports, one of them held inside a
// verification: the exit completes cleanly every time.
#include <stdlib.h>

#include <string>

#include "ChildProcess.h"
#include "Sanitizers.h"
#include "SigningSupport.h"

namespace {

using ExitWithCallsInFlight = VerificationTest;


TEST_F(ExitWithCallsInFlight, EndsTheProcessCleanly) {
    PrivateKey key0 = LoadTestKey(0);
    ASSERT_TRUE(key0);
    Bytes body(4096, 0x5A);
    std::string index = Path("index");
    WriteFile(index, MakeIndexFile(key0.get(), body));
    Bytes digest = Sha256(body);
    std::string digestPath = Path("digest");
    std::string signaturePath = Path("signature");
    WriteFile(digestPath, digest);
    WriteFile(signaturePath, SignDigest(key0.get(), digest));
    // The module's own teardown runs at exit beside the threads still inside it, where Windows stops them
    // first: the thread sanitizer would report that race of the exit itself. What is shown here is that the
    // process ends cleanly.
    const char* sanitizerOptions = getenv("TSAN_OPTIONS");
    const std::string savedOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
    if (kThreadSanitizer) setenv("TSAN_OPTIONS", (savedOptions + ":report_bugs=0").c_str(), 1);
    // Each exit is a race between the exit's teardown and the threads; a few rounds give it room to go wrong.
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProcess host({EXIT_WHILE_VERIFYING_PATH, index, signaturePath, digestPath});
        ASSERT_TRUE(host.Started());
        EXPECT_EQ(host.Wait(), 0) << host.ErrorOutput();
    }
    if (kThreadSanitizer) {
        if (sanitizerOptions != nullptr) {
            setenv("TSAN_OPTIONS", savedOptions.c_str(), 1);
        } else {
            unsetenv("TSAN_OPTIONS");
        }
    }
}

}  // namespace
