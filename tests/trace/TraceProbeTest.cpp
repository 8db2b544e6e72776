// The provider's USDT probe, as perf and bpftrace find it: its note in the platform library, and its semaphore,
// which a tracer raises on attaching. Raising it here, as the kernel does for a tracer, must enable providers at
// every level without any session, and lowering it must disable them again.
#include <elf.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TraceProviders.h"
#include "pal_testing.h"

namespace {

struct ProbeNote {
    bool found = false;
    std::string arguments;
    volatile unsigned short* semaphore = nullptr;
};

constexpr uint32_t kStapsdtNoteType = 3;

// The stapsdt notes are not loaded: tracers read them from the file, as this does.
void ReadProbeNotes(const std::string& path, ElfW(Addr) loadBase, ProbeNote* probe) {
    std::ifstream file(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(ElfW(Ehdr))) return;
    ElfW(Ehdr) header;
    memcpy(&header, image.data(), sizeof header);
    if (header.e_shoff + static_cast<size_t>(header.e_shnum) * sizeof(ElfW(Shdr)) > image.size()) return;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image.data() + header.e_shoff);
    const char* names = image.data() + sections[header.e_shstrndx].sh_offset;
    for (int i = 0; i < header.e_shnum && !probe->found; ++i) {
        if (sections[i].sh_type != SHT_NOTE || strcmp(names + sections[i].sh_name, ".note.stapsdt") != 0) continue;
        const char* bytes = image.data() + sections[i].sh_offset;
        for (size_t offset = 0; offset + sizeof(ElfW(Nhdr)) <= sections[i].sh_size && !probe->found;) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(bytes + offset);
            const char* name = bytes + offset + sizeof *note;
            const char* description = name + ((note->n_namesz + 3) & ~3u);
            offset += sizeof *note + ((note->n_namesz + 3) & ~3u) + ((note->n_descsz + 3) & ~3u);
            if (note->n_type != kStapsdtNoteType || strcmp(name, "stapsdt") != 0) continue;
            // Three addresses (the probe, the base, the semaphore), then provider, name and arguments.
            ElfW(Addr) addresses[3];
            memcpy(addresses, description, sizeof addresses);
            const char* provider = description + sizeof addresses;
            const char* probeName = provider + strlen(provider) + 1;
            if (strcmp(provider, "agent_trace") != 0 || strcmp(probeName, "event") != 0) continue;
            probe->found = true;
            probe->arguments = probeName + strlen(probeName) + 1;
            if (addresses[2] != 0) {
                probe->semaphore = reinterpret_cast<volatile unsigned short*>(loadBase + addresses[2]);
            }
        }
    }
}

ProbeNote FindProbe() {
    struct Library {
        std::string path;
        ElfW(Addr) base = 0;
    } library;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* context) {
            if (strstr(object->dlpi_name, "libwinpal.so") == nullptr) return 0;
            auto* found = static_cast<Library*>(context);
            found->path = object->dlpi_name;
            found->base = object->dlpi_addr;
            return 1;
        },
        &library);
    ProbeNote probe;
    if (!library.path.empty()) ReadProbeNotes(library.path, library.base, &probe);
    return probe;
}

bool WaitForCalls(CallbackRecorder& recorder, size_t count) {
    for (int waited = 0; waited < 100 && recorder.Calls().size() < count; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return recorder.Calls().size() >= count;
}

TEST(TraceProbe, AnAttachedTracerEnablesEveryLevelWithoutASessionAndLeavingDisables) {
    ScopedSessionsDirectory directory;
    ProbeNote probe = FindProbe();
    ASSERT_TRUE(probe.found) << "no agent_trace:event probe in libwinpal.so";
    // The GUID's address, level, id, the descriptor count and the descriptors.
    EXPECT_EQ(std::count(probe.arguments.begin(), probe.arguments.end(), '@'), 5) << probe.arguments;
    ASSERT_NE(probe.semaphore, nullptr) << "a tracer could not tell the provider it listens";

    CallbackRecorder recorder;
    TestProvider provider(pal::ProviderGuidFromName("Test-Probe"), &recorder);
    ASSERT_EQ(provider.Status(), ERROR_SUCCESS);
    EXPECT_TRUE(recorder.Calls().empty());

    __atomic_fetch_add(probe.semaphore, 1, __ATOMIC_RELAXED);
    bool enabled = WaitForCalls(recorder, 1);
    __atomic_fetch_sub(probe.semaphore, 1, __ATOMIC_RELAXED);
    ASSERT_TRUE(enabled) << "attaching enabled nothing";
    EXPECT_EQ(recorder.Calls()[0].code, static_cast<ULONG>(EVENT_CONTROL_CODE_ENABLE_PROVIDER));
    EXPECT_EQ(recorder.Calls()[0].level, 0) << "a tracer reads every level";
    EXPECT_EQ(WriteEvent(provider.Handle(), TRACE_LEVEL_VERBOSE, 1, {}), static_cast<ULONG>(ERROR_SUCCESS));

    ASSERT_TRUE(WaitForCalls(recorder, 2)) << "leaving disabled nothing";
    EXPECT_EQ(recorder.Calls()[1].code, static_cast<ULONG>(EVENT_CONTROL_CODE_DISABLE_PROVIDER));
}

}  // namespace
