// The fixture of the suites that call the module's exports.
#include "ModuleFixture.h"

#include "pal_testing.h"

void ModuleFixture::SetUp() {
    ASSERT_FALSE(directory_.Path().empty());
    capture_ = std::make_unique<TraceCapture>(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture_->Started()) << capture_->Error();
    module_ = std::make_unique<LoadedModule>();
    ASSERT_TRUE(module_->IsLoaded()) << module_->Error();
    capture_->WaitFor(1);
    ExpectNothingLive("loading the module");
}

void ModuleFixture::TearDown() {
    module_.reset();
    ExpectNothingLive("unloading the module");
    capture_.reset();
}

ModuleFixture::Live ModuleFixture::LiveNow() {
    size_t bindings = pal::testing::LiveBindings();
    return {pal::testing::LiveHandles() - bindings, bindings, pal::testing::LiveBlocks()};
}

void ModuleFixture::ExpectReleasedSince(const Live& before, const char* after) const {
    if (std::this_thread::get_id() != testThread_) return;
    Live now = LiveNow();
    EXPECT_EQ(now.handles, before.handles) << "handles left live by " << after;
    EXPECT_EQ(now.blocks, before.blocks) << "heap blocks left live by " << after;
    EXPECT_LE(now.bindings, 2u) << "bindings live after " << after;
}

void ModuleFixture::ExpectNothingLive(const char* after) const {
    Live now = LiveNow();
    EXPECT_EQ(now.handles, 0u) << "handles live after " << after;
    EXPECT_EQ(now.bindings, 0u) << "bindings live after " << after;
    EXPECT_EQ(now.blocks, 0u) << "heap blocks live after " << after;
}
