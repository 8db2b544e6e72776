// The device registry file: what it accepts, what each malformed line is refused with, and the look-ups.
#include <gtest/gtest.h>

#include <string>

#include "DeviceRegistry.h"
#include "ServiceTestSupport.h"

namespace {

TEST(DeviceRegistryTest, ReadsDevicesAndIdentifiers) {
    const std::string text =
        "# devices\r\n"
        "  # an indented comment\n"
        "device 1 100\n"
        "\tdevice\t-2147483648\t0xFFFFFFFF  \r\n"
        "device 2147483647 -2147483648\n"
        "device 010 0x7fffffff\n"
        "\n"
        "id DEV-001\n"
        "id Dev-\xC3\x9Cn\xC3\xAF"
        "code\n"
        "id \xF0\x9F\x98\x80-sensor";  // the last line has no newline
    DeviceRegistry registry;
    std::string error;
    ASSERT_TRUE(DeviceRegistry::Parse(text, "devices", &registry, &error)) << error;
    EXPECT_EQ(registry.DeviceCount(), 4u);
    EXPECT_EQ(registry.IdentifierCount(), 3u);

    struct {
        int32_t code;
        bool known;
        int32_t status;
    } devices[] = {
        {1, true, 100},
        {INT32_MIN, true, -1},  // hexadecimal gives the bit pattern
        {INT32_MAX, true, INT32_MIN},
        {10, true, INT32_MAX},  // a leading zero is decimal, not octal
        {8, false, 0},
        {0, false, 0},
    };
    for (const auto& device : devices) {
        SCOPED_TRACE(device.code);
        int32_t status = 12345;
        EXPECT_EQ(registry.FindStatus(device.code, &status), device.known);
        EXPECT_EQ(status, device.known ? device.status : 12345);
    }

    struct {
        std::u16string id;
        bool known;
    } identifiers[] = {
        {u"DEV-001", true},           {u"dev-001", false},  // case-sensitive
        {u"DEV-00", false},           {u"DEV-0011", false}, {u"Dev-\u00DCn\u00EFcode", true},
        {u"\U0001F600-sensor", true}, {u"", false},
    };
    for (const auto& identifier : identifiers) {
        SCOPED_TRACE(std::string(identifier.id.begin(), identifier.id.end()));
        EXPECT_EQ(registry.HasIdentifier(identifier.id), identifier.known);
    }
}

TEST(DeviceRegistryTest, AnEmptyFileKnowsNothing) {
    DeviceRegistry registry;
    std::string error;
    ASSERT_TRUE(DeviceRegistry::Parse("", "devices", &registry, &error)) << error;
    EXPECT_EQ(registry.DeviceCount(), 0u);
    EXPECT_FALSE(registry.HasIdentifier(u""));
}

TEST(DeviceRegistryTest, RefusesMalformedLinesWithTheirPlace) {
    struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"device 1\n", "f:1: expected 'device CODE STATUS'"},
        {"device 1 2 3\n", "f:1: expected 'device CODE STATUS'"},
        {"device 1 2 # a comment after an entry\n", "f:1: expected 'device CODE STATUS'"},
        {"device x 2\n", "f:1: device code 'x' is not a 32-bit integer"},
        {"device 2147483648 0\n", "f:1: device code '2147483648' is not a 32-bit integer"},
        {"device -2147483649 0\n", "f:1: device code '-2147483649' is not a 32-bit integer"},
        {"device 0x100000000 0\n", "f:1: device code '0x100000000' is not a 32-bit integer"},
        {"device 1 -0x5\n", "f:1: status '-0x5' is not a 32-bit integer"},
        {"device 1 0x\n", "f:1: status '0x' is not a 32-bit integer"},
        {"device 1 +5\n", "f:1: status '+5' is not a 32-bit integer"},
        {"device 1 -\n", "f:1: status '-' is not a 32-bit integer"},
        {"# first\n\ndevice 7 1\ndevice 7 2\n", "f:4: device code 7 already given on line 3"},
        {"id\n", "f:1: expected 'id IDENTIFIER' (one word, no blanks)"},
        {"id two words\n", "f:1: expected 'id IDENTIFIER' (one word, no blanks)"},
        {"id A\r\nid A\r\n", "f:2: identifier 'A' already given on line 1"},
        {"id bad\xFF\n", "f:1: identifier is not printable UTF-8"},
        {"id \xC0\xAF\n", "f:1: identifier is not printable UTF-8"},          // overlong '/'
        {"id \xED\xA0\x80\n", "f:1: identifier is not printable UTF-8"},      // a surrogate
        {"id \xF4\x90\x80\x80\n", "f:1: identifier is not printable UTF-8"},  // past U+10FFFF
        {"id \xE2\x82\n", "f:1: identifier is not printable UTF-8"},          // cut short
        {"id a\x01z\n", "f:1: identifier is not printable UTF-8"},
        {std::string("id a\0z\n", 6), "f:1: NUL byte in the line"},
        {"device 1 2\ndevices 3 4\n", "f:2: unknown entry 'devices' (expected 'device' or 'id')"},
        {"DEVICE 1 2\n", "f:1: unknown entry 'DEVICE' (expected 'device' or 'id')"},
    };
    for (const auto& malformed : cases) {
        SCOPED_TRACE(malformed.text);
        DeviceRegistry registry;
        ASSERT_TRUE(DeviceRegistry::Parse("device 99 1\n", "before", &registry, nullptr));
        std::string error;
        EXPECT_FALSE(DeviceRegistry::Parse(malformed.text, "f", &registry, &error));
        EXPECT_EQ(error, malformed.error);
        // A refused file changes nothing of what was there.
        EXPECT_EQ(registry.DeviceCount(), 1u);
    }
}

TEST(DeviceRegistryTest, LoadNamesTheFileInErrors) {
    ServiceDirectory directory;
    std::string error;
    DeviceRegistry registry;

    std::string missing = directory.Path() + "/missing";
    EXPECT_FALSE(DeviceRegistry::Load(missing, &registry, &error));
    EXPECT_EQ(error, missing + ": No such file or directory");

    EXPECT_FALSE(DeviceRegistry::Load(directory.Path(), &registry, &error));
    EXPECT_EQ(error, directory.Path() + ": Is a directory");

    std::string malformed = directory.WriteFile("devices", "device 1 1\nid\n");
    EXPECT_FALSE(DeviceRegistry::Load(malformed, &registry, &error));
    EXPECT_EQ(error, malformed + ":2: expected 'id IDENTIFIER' (one word, no blanks)");

    std::string good = directory.WriteFile("good", "device 1 1\nid x\n");
    ASSERT_TRUE(DeviceRegistry::Load(good, &registry, &error)) << error;
    EXPECT_EQ(registry.DeviceCount(), 1u);
    EXPECT_TRUE(registry.HasIdentifier(u"x"));
}

}  // namespace
