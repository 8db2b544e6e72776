// The test controls: they set the platform layer's call gate and read what it recorded.
#include "internal.h"
#include "pal_testing.h"

namespace pal::testing {

using gate::FaultAction;

void SetFault(const std::string& operation, unsigned nth, uint32_t code) {
    gate::ArmFault(operation, nth, code, FaultAction::Fail);
}

void SetPersistentFault(const std::string& operation, unsigned nth, uint32_t code) {
    gate::ArmFault(operation, nth, code, FaultAction::FailFromThere);
}

void SetRaisingFault(const std::string& operation, unsigned nth, uint32_t code) {
    gate::ArmFault(operation, nth, code, FaultAction::Raise);
}

void SetPausingFault(const std::string& operation, unsigned nth, unsigned milliseconds) {
    gate::ArmFault(operation, nth, milliseconds, FaultAction::Pause);
}

void ClearFaults() { gate::ClearFaults(); }

unsigned FaultHits(const std::string& operation) { return gate::FaultHits(operation); }

void JournalBegin() { gate::BeginJournal(); }

void JournalEnd() { gate::EndJournal(); }

std::vector<std::string> JournalEntries() { return gate::JournalEntries(); }

size_t LiveHandles() { return live::Handles(); }

size_t LiveBindings() { return live::Bindings(); }

size_t LiveBlocks() { return live::Blocks(); }

void SyncTraceNotifications() { WaitForTraceNotifications(); }

}  // namespace pal::testing
