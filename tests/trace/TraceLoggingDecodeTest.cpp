// Decoding self-describing events from metadata built by hand, byte by byte.
#include <gtest/gtest.h>

#include <pal/host/tracelogging.h>

namespace {

using Bytes = std::vector<BYTE>;

Bytes Text(const char* text, bool terminator = true) {
    Bytes bytes(text, text + strlen(text));
    if (terminator) bytes.push_back(0);
    return bytes;
}

Bytes Utf16(const std::u16string& text, bool terminator = true) {
    Bytes bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

template <typename T>
Bytes Raw(T value) {
    Bytes bytes(sizeof value);
    memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Prefixes the 16-bit size, which counts itself.
Bytes Sized(const Bytes& body) { return Join({Raw(static_cast<uint16_t>(body.size() + 2)), body}); }

pal::TraceEventRecord Event(const Bytes& traits, const Bytes& metadata, const Bytes& payload) {
    pal::TraceEventRecord event;
    event.data.push_back({EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA, traits});
    event.data.push_back({EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA, metadata});
    event.data.push_back({EVENT_DATA_DESCRIPTOR_TYPE_NONE, payload});
    return event;
}

const Bytes kTraits = {0x0C, 0x00, 'K', 'E', 'L', 'M', 'P', 'y', 'l', 'o', 'x', 0x00};

TEST(TraceLoggingDecode, TheModulesEvent) {
    const Bytes metadata = {0x0E, 0x00, 0x00, 'S', 'w', 'A', 'g', 't', 0x00, 'm', 's', 'g', 0x00, 0x01};
    pal::DecodedEvent decoded;
    std::string error;
    ASSERT_TRUE(pal::DecodeTraceLoggingEvent(Event(kTraits, metadata, Utf16(u"h\u00e9llo \U0001F600")), &decoded,
                                             &error))
        << error;
    EXPECT_EQ(decoded.providerName, "KELMPylox");
    EXPECT_EQ(decoded.eventName, "SwAgt");
    ASSERT_EQ(decoded.fields.size(), 1u);
    EXPECT_EQ(decoded.fields[0].name, "msg");
    EXPECT_EQ(decoded.fields[0].inType, 1);
    EXPECT_EQ(decoded.fields[0].value, "h\xc3\xa9llo \xf0\x9f\x98\x80");
}

TEST(TraceLoggingDecode, FieldTypes) {
    struct Case {
        const char* what;
        Bytes typeBytes;  // in-type, and out-type when chained
        Bytes payload;
        const char* value;
    };
    GUID guid = {0x97c61da1, 0x18c7, 0x51a6, {0x63, 0xcd, 0x67, 0x81, 0x98, 0x20, 0xb0, 0x6a}};
    const uint16_t systemTime[8] = {2024, 2, 4, 29, 13, 5, 9, 7};
    const Case kCases[] = {
        {"utf-16 string", {1}, Utf16(u"a\"b"), "a\"b"},
        {"empty utf-16 string", {1}, Utf16(u""), ""},
        {"unpaired surrogate", {1}, Utf16(u"\xD800x"), "\xef\xbf\xbdx"},
        {"8-bit string, Windows-1252", {2}, {'a', 0xE9, 0x80, 0}, "a\xc3\xa9\xe2\x82\xac"},
        {"8-bit string, UTF-8", {0x82, 35}, {'a', 0xC3, 0xA9, 0}, "a\xc3\xa9"},
        {"UTF-8, overlong form", {0x82, 35}, {0xC0, 0xAF, 0xE0, 0x80, 0xAF, 0}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"UTF-8, encoded surrogate", {0x82, 35}, {0xED, 0xA0, 0x80, 'x', 0}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},
        {"UTF-8, past U+10FFFF", {0x82, 35}, {0xF4, 0x90, 0x80, 0x80, 0}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"UTF-8, cut sequence is one U+FFFD", {0x82, 35}, {0xF0, 0x9F, 0x98, 'x', 0}, "\xef\xbf\xbdx"},
        {"UTF-8, four bytes", {0x82, 35}, {0xF0, 0x9F, 0x98, 0x80, 0}, "\xf0\x9f\x98\x80"},
        {"int8", {3}, {0xFF}, "-1"},
        {"uint8", {4}, {0xFF}, "255"},
        {"int16", {5}, Raw<int16_t>(-300), "-300"},
        {"uint16", {6}, Raw<uint16_t>(65535), "65535"},
        {"int32", {7}, Raw<int32_t>(-70000), "-70000"},
        {"uint32", {8}, Raw<uint32_t>(4000000000u), "4000000000"},
        {"uint32 as hex", {0x88, 18}, Raw<uint32_t>(0xBEEF), "0xbeef"},
        {"uint8 as boolean", {0x84, 13}, {0x01}, "true"},
        {"int64", {9}, Raw<int64_t>(-5000000000LL), "-5000000000"},
        {"uint64", {10}, Raw<uint64_t>(18446744073709551615ull), "18446744073709551615"},
        {"float", {11}, Raw<float>(1.5f), "1.5"},
        {"double", {12}, Raw<double>(-0.25), "-0.25"},
        {"bool32", {13}, Raw<int32_t>(0), "false"},
        {"binary", {14}, {0x03, 0x00, 0xDE, 0xAD, 0x01}, "0xdead01"},
        {"guid", {15}, Raw(guid), "97c61da1-18c7-51a6-63cd-67819820b06a"},
        {"filetime", {17}, Raw<uint64_t>(133510071091234567ull), "2024-01-29T13:05:09.1234567Z"},
        {"systemtime", {18}, Bytes(reinterpret_cast<const BYTE*>(systemTime), reinterpret_cast<const BYTE*>(systemTime) + 16),
         "2024-02-29T13:05:09.007"},
        {"sid", {19}, {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}, "S-1-5-32-544"},
        {"hexint32", {20}, Raw<uint32_t>(0x80004005u), "0x80004005"},
        {"hexint64", {21}, Raw<uint64_t>(0x1122334455667788ull), "0x1122334455667788"},
        {"counted utf-16", {22}, Join({Raw<uint16_t>(4), Utf16(u"ok", false)}), "ok"},
        {"counted 8-bit", {23}, Join({Raw<uint16_t>(2), Text("ok", false)}), "ok"},
        {"variable-count array", {0x48}, Join({Raw<uint16_t>(2), Raw<uint32_t>(7), Raw<uint32_t>(8)}), "[7,8]"},
        {"chained with field tags", {0x87, 0x80, 0x01}, Raw<int32_t>(12), "12"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes metadata = Sized(Join({{0x00}, Text("Ev"), Text("f"), c.typeBytes}));
        pal::DecodedEvent decoded;
        std::string error;
        ASSERT_TRUE(pal::DecodeTraceLoggingEvent(Event(kTraits, metadata, c.payload), &decoded, &error)) << error;
        ASSERT_EQ(decoded.fields.size(), 1u);
        EXPECT_EQ(decoded.fields[0].value, c.value);
    }
}

TEST(TraceLoggingDecode, SeveralFieldsAndTags) {
    // Two tag bytes (continuation bit on the first), then three fields read in order from one payload.
    Bytes metadata = Sized(Join({{0x81, 0x02}, Text("Multi"), Text("a"), {8}, Text("b"), {1}, Text("c"), {4}}));
    Bytes payload = Join({Raw<uint32_t>(42), Utf16(u"x"), {7}});
    pal::DecodedEvent decoded;
    std::string error;
    ASSERT_TRUE(pal::DecodeTraceLoggingEvent(Event(kTraits, metadata, payload), &decoded, &error)) << error;
    EXPECT_EQ(decoded.eventName, "Multi");
    ASSERT_EQ(decoded.fields.size(), 3u);
    EXPECT_EQ(decoded.fields[0].name + "=" + decoded.fields[0].value, "a=42");
    EXPECT_EQ(decoded.fields[1].name + "=" + decoded.fields[1].value, "b=x");
    EXPECT_EQ(decoded.fields[2].name + "=" + decoded.fields[2].value, "c=7");
}

TEST(TraceLoggingDecode, MalformedEventsAreRefused) {
    const Bytes kMetadata = {0x0E, 0x00, 0x00, 'S', 'w', 'A', 'g', 't', 0x00, 'm', 's', 'g', 0x00, 0x01};
    struct Case {
        const char* what;
        Bytes traits;
        Bytes metadata;
        Bytes payload;
    };
    const Case kCases[] = {
        {"traits size too large", {0x0D, 0x00, 'K', 0x00}, kMetadata, Utf16(u"x")},
        {"traits name unterminated", {0x04, 0x00, 'K', 'E'}, kMetadata, Utf16(u"x")},
        {"traits record cut short", {0x07, 0x00, 'K', 0x00, 0x09, 0x00, 0x01}, kMetadata, Utf16(u"x")},
        {"metadata size mismatch", kTraits, {0x0F, 0x00, 0x00, 'E', 0x00}, {}},
        {"event name unterminated", kTraits, {0x05, 0x00, 0x00, 'E', 'v'}, {}},
        {"tags never end", kTraits, {0x07, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80}, {}},
        {"field without type", kTraits, {0x07, 0x00, 0x00, 'E', 0x00, 'f', 0x00}, {}},
        {"chained type without out-type", kTraits, {0x08, 0x00, 0x00, 'E', 0x00, 'f', 0x00, 0x81}, {}},
        {"unknown type", kTraits, {0x08, 0x00, 0x00, 'E', 0x00, 'f', 0x00, 0x1F}, {0x00}},
        {"string without terminator", kTraits, kMetadata, Utf16(u"abc", false)},
        {"payload too short", kTraits, {0x08, 0x00, 0x00, 'E', 0x00, 'f', 0x00, 0x08}, {0x01, 0x02}},
        {"payload too long", kTraits, kMetadata, Join({Utf16(u"x"), {0x00}})},
        {"counted field overruns", kTraits, {0x08, 0x00, 0x00, 'E', 0x00, 'f', 0x00, 0x16}, {0x08, 0x00, 'a', 0}},
        // Nothing may be read from an empty payload, not even by a zero-length search.
        {"8-bit string, empty payload", kTraits, {0x08, 0x00, 0x00, 'E', 0x00, 'f', 0x00, 0x02}, {}},
        {"UTF-16 string, empty payload", kTraits, {0x08, 0x00, 0x00, 'E', 0x00, 'f', 0x00, 0x01}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        pal::DecodedEvent decoded;
        std::string error;
        EXPECT_FALSE(pal::DecodeTraceLoggingEvent(Event(c.traits, c.metadata, c.payload), &decoded, &error));
        EXPECT_FALSE(error.empty());
    }

    pal::TraceEventRecord noMetadata;
    noMetadata.data.push_back({EVENT_DATA_DESCRIPTOR_TYPE_NONE, Utf16(u"x")});
    pal::DecodedEvent decoded;
    std::string error;
    EXPECT_FALSE(pal::DecodeTraceLoggingEvent(noMetadata, &decoded, &error));
    EXPECT_NE(error.find("metadata"), std::string::npos) << error;
}

}  // namespace
