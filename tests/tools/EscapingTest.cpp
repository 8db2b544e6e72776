// Escaping of untrusted text for the consumer's text and JSON lines, byte by byte.
#include <gtest/gtest.h>

#include "Escaping.h"

namespace {

TEST(Escaping, EachFormOfEveryKindOfText) {
    struct Case {
        const char* what;
        std::string text;
        const char* word;
        const char* quoted;
        const char* json;
    };
    const Case kCases[] = {
        {"plain", "msg", "msg", "\"msg\"", "\"msg\""},
        {"newline and carriage return", "a\nb\rc", "a\\u000ab\\u000dc", "\"a\\u000ab\\u000dc\"", "\"a\\nb\\rc\""},
        {"quote and backslash", "q\"\\", "q\\\"\\\\", "\"q\\\"\\\\\"", "\"q\\\"\\\\\""},
        {"space and equals only in words", "a b=c", "a\\u0020b\\u003dc", "\"a b=c\"", "\"a b=c\""},
        {"escape, DEL and a C1 control", "\x1b[2J\x7f\xc2\x85", "\\u001b[2J\\u007f\\u0085", "\"\\u001b[2J\\u007f\\u0085\"",
         "\"\\u001b[2J\\u007f\\u0085\""},
        {"valid non-ASCII", "h\xc3\xa9 \xf0\x9f\x98\x80", "h\\u00e9\\u0020\\ud83d\\ude00", "\"h\\u00e9 \\ud83d\\ude00\"",
         "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"overlong, surrogate, stray, cut", std::string("\xc0\xaf\xed\xa0\x80\x80\xe2\x82", 8),
         "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd",
         "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"NUL", std::string("a\0b", 3), "a\\u0000b", "\"a\\u0000b\"", "\"a\\u0000b\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TextWord(c.text), c.word);
        EXPECT_EQ(TextQuoted(c.text), c.quoted);
        EXPECT_EQ(JsonQuoted(c.text), c.json);
    }
}

}  // namespace
