// The bounded wide formatter against the runtime's printf output for the conversions the module uses.
#include <limits.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "WideFormat.h"

namespace {

struct Formatted {
    HRESULT result;
    std::u16string text;
};

Formatted Format(size_t capacity, const char16_t* format, ...) {
    std::u16string buffer(capacity, u'#');
    va_list arguments;
    va_start(arguments, format);
    HRESULT result = FormatWide(buffer.data(), capacity, format, arguments);
    va_end(arguments);
    return {result, std::u16string(buffer.c_str())};
}

HRESULT CallFormat(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    HRESULT result = FormatWide(buffer, capacity, format, arguments);
    va_end(arguments);
    return result;
}

TEST(WideFormat, ConversionsMatchTheRuntime) {
    struct Case {
        Formatted actual;
        std::u16string expected;
    } cases[] = {
        {Format(64, u"%s: status=0x%08x", u"AgentRpcClient::Initialize", 0u),
         u"AgentRpcClient::Initialize: status=0x00000000"},
        {Format(64, u"Error 0x%.8X", 0x80090016u), u"Error 0x80090016"},
        {Format(64, u"err=0x%x.", 0x57u), u"err=0x57."},
        {Format(64, u"Code=0x%08x", 0xC0000005u), u"Code=0xc0000005"},
        {Format(64, u"%d|%d|%d", 0, -1, INT_MIN), u"0|-1|-2147483648"},
        {Format(64, u"%d", INT_MAX), u"2147483647"},
        {Format(64, u"%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 7, 7), u"   42|42   |-0042|+7| 7"},
        {Format(64, u"%.3d|%.0d|%#x|%#X|%o", 5, 0, 255u, 255u, 8u), u"005||0xff|0XFF|10"},
        {Format(64, u"%u|%lu|%llu|%I64x", 4294967295u, 7u, 18446744073709551615ull, 0x1122334455667788ull),
         u"4294967295|7|18446744073709551615|1122334455667788"},
        {Format(64, u"%s|%.2s|%6s|%-6s|", u"abc", u"abc", u"abc", u"abc"), u"abc|ab|   abc|abc   |"},
        {Format(64, u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {Format(64, u"%c%c", u'o', u'k'), u"ok"},
        {Format(64, u"100%%"), u"100%"},
        {Format(64, u"%*d|%.*s", 4, 1, 2, u"xyz"), u"   1|xy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual.result, S_OK);
        EXPECT_EQ(c.actual.text, c.expected);
    }
}

TEST(WideFormat, OutputOfCapacityMinusOneFitsAndOneMoreDoesNot) {
    std::u16string fits(4095, u'a');
    std::u16string tooLong(4096, u'a');
    Formatted exact = Format(4096, u"%s", fits.c_str());
    EXPECT_EQ(exact.result, S_OK);
    EXPECT_EQ(exact.text, fits);
    Formatted over = Format(4096, u"%s", tooLong.c_str());
    EXPECT_EQ(over.result, STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(over.text.size(), 4095u) << "the last unit still holds a terminator";
}

// Callers format into buffers that were not cleared: the output and its terminator are all that is written,
// apart from the terminator in the last unit.
TEST(WideFormat, WritesTheOutputFromTheStartAndLeavesTheRestAsItWas) {
    struct Case {
        const char16_t* format;
        const char16_t* argument;
        HRESULT result;
        std::u16string written;  // the buffer's first units afterwards, terminator included
    } cases[] = {
        {u"%s", u"ab", S_OK, std::u16string(u"ab\0", 3)},
        {u"[%s] %d", u"abc", S_OK, std::u16string(u"[abc] 7\0", 8)},
        {u"%s", u"", S_OK, std::u16string(u"\0", 1)},
        {u"%s-%d", u"abcdefghijklmnopqrstuvwxyz", STRSAFE_E_INSUFFICIENT_BUFFER,
         std::u16string(u"abcdefghijklmno\0", 16)},
    };
    constexpr size_t kCapacity = 16;
    for (const Case& c : cases) {
        std::u16string buffer(kCapacity, u'#');
        EXPECT_EQ(CallFormat(buffer.data(), kCapacity, c.format, c.argument, 7), c.result) << c.argument;
        std::u16string expected = c.written + std::u16string(kCapacity - c.written.size(), u'#');
        expected[kCapacity - 1] = 0;
        EXPECT_EQ(buffer, expected) << c.argument;
    }
}

TEST(WideFormat, MalformedFormatsAreErrors) {
    const char16_t* formats[] = {u"%", u"%q", u"%99999999999d", u"abc%"};
    for (const char16_t* format : formats) {
        EXPECT_EQ(Format(64, format, 1).result, STRSAFE_E_INSUFFICIENT_BUFFER);
    }
}

// Texts of every length up to several blocks, starting at every unit of a block and ending at the last unit of a
// readable page with nothing mapped after it: every length is right and nothing past the page is touched.
TEST(WideFormat, LengthsAtEveryAlignmentStopAtTheTerminator) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(mprotect(static_cast<char*>(mapped) + page, page, PROT_NONE), 0);
    auto* pageEnd = reinterpret_cast<char16_t*>(static_cast<char*>(mapped) + page);
    for (size_t length = 0; length < 40; ++length) {
        for (size_t shift = 0; shift < 8; ++shift) {
            // The terminator `shift` units before the page's end, the text before it.
            char16_t* terminator = pageEnd - 1 - shift;
            char16_t* text = terminator - length;
            for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26 + (i % 3) * 0x100);
            *terminator = 0;
            EXPECT_EQ(WideLength(text), length) << "length " << length << ", " << shift << " units before the end";
            *terminator = u'x';
        }
    }
    munmap(mapped, 2 * page);
}

}  // namespace
