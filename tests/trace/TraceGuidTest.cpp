// Provider GUIDs: derivation from a provider name, and their text form.
#include <string.h>

#include <gtest/gtest.h>

#include <pal/host/tracesession.h>

namespace {

struct NamedGuid {
    const char* name;
    const char* guid;
};

// The second pair is published with the ASP.NET Core logging provider; tools derive the same GUID from its name.
const NamedGuid kNamedGuids[] = {
    {"KELMPylox", "97c61da1-18c7-51a6-63cd-67819820b06a"},
    {"Microsoft-Extensions-Logging", "3ac73b97-af73-50e9-0822-5da4367920d0"},
    {"kelmpylox", "97c61da1-18c7-51a6-63cd-67819820b06a"},  // names compare without case
};

TEST(TraceGuid, DerivedFromTheProviderName) {
    for (const NamedGuid& pair : kNamedGuids) {
        SCOPED_TRACE(pair.name);
        EXPECT_EQ(pal::FormatGuid(pal::ProviderGuidFromName(pair.name)), pair.guid);
    }
}

TEST(TraceGuid, MemoryOrderMatchesTheTextForm) {
    // The module stores its provider GUID as bytes; they must read back as the derived GUID.
    const unsigned char kBytes[16] = {0xA1, 0x1D, 0xC6, 0x97, 0xC7, 0x18, 0xA6, 0x51,
                                      0x63, 0xCD, 0x67, 0x81, 0x98, 0x20, 0xB0, 0x6A};
    GUID derived = pal::ProviderGuidFromName("KELMPylox");
    EXPECT_EQ(memcmp(&derived, kBytes, sizeof kBytes), 0);
}

TEST(TraceGuid, ParsesAndFormats) {
    struct Case {
        const char* text;
        bool valid;
        const char* formatted;
    };
    const Case kCases[] = {
        {"97c61da1-18c7-51a6-63cd-67819820b06a", true, "97c61da1-18c7-51a6-63cd-67819820b06a"},
        {"{97C61DA1-18C7-51A6-63CD-67819820B06A}", true, "97c61da1-18c7-51a6-63cd-67819820b06a"},
        {"00000000-0000-0000-0000-000000000000", true, "00000000-0000-0000-0000-000000000000"},
        {"97c61da1-18c7-51a6-63cd-67819820b06", false, nullptr},
        {"97c61da1-18c7-51a6-63cd-67819820b06a0", false, nullptr},
        {"97c61da1x18c7-51a6-63cd-67819820b06a", false, nullptr},
        {"97c61da1-18c7-51a6-63cd-67819820b0g6", false, nullptr},
        {"{97c61da1-18c7-51a6-63cd-67819820b06a", false, nullptr},
        {"KELMPylox", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        GUID guid{};
        ASSERT_EQ(pal::ParseGuid(c.text, &guid), c.valid);
        if (c.valid) {
            EXPECT_EQ(pal::FormatGuid(guid), c.formatted);
        }
    }
}

}  // namespace
