// The fixture of the suites that call the module's exports.
#include "ModuleFixture.h"

void ModuleFixture::SetUp() {
    ASSERT_FALSE(directory_.Path().empty());
    capture_ = std::make_unique<TraceCapture>(TRACE_LEVEL_INFORMATION);
    ASSERT_TRUE(capture_->Started()) << capture_->Error();
    module_ = std::make_unique<LoadedModule>();
    ASSERT_TRUE(module_->IsLoaded()) << module_->Error();
    capture_->WaitFor(1);
}

void ModuleFixture::TearDown() {
    module_.reset();
    capture_.reset();
}
