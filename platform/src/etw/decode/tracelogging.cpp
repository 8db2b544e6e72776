// Decoding of self-describing (TraceLogging) events: provider traits, event metadata and the payload they describe.
#include "pal/host/tracelogging.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "byte_reader.h"
#include "utf8.h"

namespace pal {
namespace {

// Field in-types (low 5 bits of the in-type byte) and the flags above them.
enum InType : UCHAR {
    kInUnicodeString = 1,
    kInAnsiString = 2,
    kInInt8 = 3,
    kInUInt8 = 4,
    kInInt16 = 5,
    kInUInt16 = 6,
    kInInt32 = 7,
    kInUInt32 = 8,
    kInInt64 = 9,
    kInUInt64 = 10,
    kInFloat = 11,
    kInDouble = 12,
    kInBool32 = 13,
    kInBinary = 14,
    kInGuid = 15,
    kInFileTime = 17,
    kInSystemTime = 18,
    kInSid = 19,
    kInHexInt32 = 20,
    kInHexInt64 = 21,
    kInCountedString = 22,
    kInCountedAnsiString = 23,
};
// An in-type byte packs three things: 0xC8 is kChained (0x80), kInVariableCount (0x40) and the
// base type kInUInt32 (8). Any comparison with an InType value needs this mask first.
constexpr UCHAR kInTypeMask = 0x1F;
constexpr UCHAR kInConstantCount = 0x20;
constexpr UCHAR kInVariableCount = 0x40;
// Tests both count bits at once. Neither set means a single value, one set means an array;
// DecodeEventMetadata refuses both set, so later code never meets that case.
constexpr UCHAR kInCountMask = 0x60;
constexpr UCHAR kChained = 0x80;  // in-type: an out-type follows; out-type: field tags follow

// Only the out-types that change how a value is printed. Any other out-type leaves the in-type's
// default text and is no error.
enum OutType : UCHAR {
    kOutBoolean = 13,
    kOutHexInt8 = 16,
    kOutHexInt16 = 17,
    kOutHexInt32 = 18,
    kOutHexInt64 = 19,
    kOutWin32Error = 30,
    kOutNtStatus = 31,
    kOutHResult = 32,
    kOutUtf8 = 35,
};

// A NUL-terminated 8-bit string. An empty payload may have no storage at all: nothing is read past what is there.
bool ReadCString(ByteReader& reader, std::string* text) {
    if (reader.Left() == 0) return false;
    const void* end = memchr(reader.Here(), 0, reader.Left());
    if (end == nullptr) return false;
    // The length leaves out the terminator but the skip includes it: for 41 42 00 the text has 2
    // bytes and the reader moves on by 3.
    const size_t length = static_cast<const BYTE*>(end) - reader.Here();
    text->assign(reinterpret_cast<const char*>(reader.Here()), length);
    return reader.Skip(length + 1);
}

// Tag bytes: 7 bits each, the high bit set on all but the last; at most four.
bool ReadTags(ByteReader& reader) {
    // The tag value is dropped; only the reader's position matters to what follows. 81 05 takes
    // two bytes, while four bytes that all have the high bit set are malformed.
    for (int i = 0; i < 4; ++i) {
        UCHAR tag;
        if (!reader.U8(&tag)) return false;
        if ((tag & 0x80) == 0) return true;
    }
    return false;
}

// UTF-16LE code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromUtf16(const BYTE* bytes, size_t units) {
    std::string out;
    for (size_t i = 0; i < units; ++i) {
        // Built byte by byte, so the result depends neither on the alignment of the payload nor on
        // the host's byte order.
        uint32_t unit = bytes[2 * i] | bytes[2 * i + 1] << 8;
        // The bound comes before the look at the next unit: a high surrogate that is the last unit
        // has no partner to read and ends up as U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            uint32_t next = bytes[2 * i + 2] | bytes[2 * i + 3] << 8;
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // For D83D DE00: 0x3D << 10 is 0xF400, the low half adds 0x200, and with 0x10000
                // the sum is U+1F600. The extra ++i then steps over the low half.
                AppendUtf8(&out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        // A high surrogate without its partner uses up one unit only, so the unit after it is
        // still decoded in its own right.
        AppendUtf8(&out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
    return out;
}

// Any bytes as valid UTF-8: each invalid sequence (overlong forms, surrogates, values past U+10FFFF, cut or
// stray bytes) becomes U+FFFD.
std::string ValidUtf8(const BYTE* bytes, size_t size) {
    std::string out;
    for (size_t i = 0; i < size;) {
        size_t length = 0;
        // ReadUtf8 sets the length to at least 1 even when it fails, which is what keeps this loop
        // moving. For E2 82 41 it fails with length 2: one U+FFFD comes out, and 41 is then read
        // as "A".
        int32_t point = ReadUtf8(reinterpret_cast<const char*>(bytes + i), size - i, &length);
        if (point < 0) {
            AppendUtf8(&out, 0xFFFD);
        } else {
            out.append(reinterpret_cast<const char*>(bytes + i), length);
        }
        i += length;
    }
    return out;
}

std::string ValidUtf8(const std::string& text) {
    return ValidUtf8(reinterpret_cast<const BYTE*>(text.data()), text.size());
}

// 8-bit strings are Windows-1252 unless the field says UTF-8.
std::string Utf8FromAnsi(const BYTE* bytes, size_t size, UCHAR outType) {
    // Indexed by byte minus 0x80, for 0x80 to 0x9F only. Outside that range a Windows-1252 byte
    // equals its code point, so 0xE9 becomes U+00E9. Bytes without a character map to U+FFFD.
    static const uint16_t kHighControls[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    // Text declared as UTF-8 is still checked, so a malformed payload cannot put invalid UTF-8
    // into the result.
    if (outType == kOutUtf8) return ValidUtf8(bytes, size);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        BYTE c = bytes[i];
        AppendUtf8(&out, c >= 0x80 && c < 0xA0 ? kHighControls[c - 0x80] : c);
    }
    return out;
}

std::string FormatFileTime(uint64_t ticks) {
    // 100-nanosecond ticks since 1601-01-01 UTC; 11644473600 seconds lie between 1601 and 1970.
    const uint64_t kTicksPerSecond = 10000000;
    // The division comes before the cast, so even the largest tick count fits the signed type, and
    // dates before 1970 come out negative. 116444736000000000 ticks give 0, which is
    // 1970-01-01T00:00:00.0000000Z.
    int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - 11644473600LL;
    time_t whole = static_cast<time_t>(seconds);
    tm parts;
    // A date that gmtime_r cannot express is shown as its raw tick count instead of failing the
    // event.
    if (gmtime_r(&whole, &parts) == nullptr) return std::to_string(ticks);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lluZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             static_cast<unsigned long long>(ticks % kTicksPerSecond));
    return text;
}

std::string Hex(uint64_t value) {
    char text[24];
    // No padding to the width of the type: 5 prints as 0x5 whether it came from 8 or 64 bits. The
    // longest text, 18 characters and the NUL, fits the buffer.
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string FormatUnsigned(uint64_t value, UCHAR outType) {
    if (outType == kOutBoolean) return value != 0 ? "true" : "false";
    // The range test relies on the four kOutHexInt values being consecutive. The width an out-type
    // names is not compared with the value's own width.
    if ((outType >= kOutHexInt8 && outType <= kOutHexInt64) || outType == kOutWin32Error || outType == kOutNtStatus ||
        outType == kOutHResult) {
        return Hex(value);
    }
    return std::to_string(value);
}

// Decoders of one field value of an in-type: read from the payload, formatted as the out-type asks.
using ValueDecoder = bool (*)(ByteReader& payload, UCHAR outType, std::string* value, std::string* error);

// Turns a value already read into text. It is a template argument of DecodeFixed, so each type and
// formatter pair becomes a plain function that fits the ValueDecoder pointer in kValueTypes.
template <typename T>
using Formatter = std::string (*)(T value, UCHAR outType);

// A value of a fixed size.
template <typename T, Formatter<T> Format>
bool DecodeFixed(ByteReader& payload, UCHAR outType, std::string* value, std::string* error) {
    // The bytes are copied straight into T, so T must be trivially copyable and have exactly the
    // size and layout of the value in the payload. Copying also avoids unaligned reads.
    T fixed;
    if (!payload.Copy(&fixed, sizeof fixed)) {
        *error = "payload ends inside a field";
        return false;
    }
    *value = Format(fixed, outType);
    return true;
}

// Used for signed 8-bit and 16-bit values, which stay decimal whatever the out-type says.
// std::to_string widens int8_t to int, so -1 prints as a number and not as a character.
template <typename T>
std::string Decimal(T value, UCHAR) {
    return std::to_string(value);
}

std::string Int32Text(int32_t value, UCHAR outType) {
    // The cast to 32 bits must come before Hex widens the value: -2147467259 prints as 0x80004005,
    // whereas sign extension would give 0xffffffff80004005.
    return outType == kOutHResult || outType == kOutNtStatus || outType == kOutHexInt32
               ? Hex(static_cast<uint32_t>(value))
               : std::to_string(value);
}

std::string Int64Text(int64_t value, UCHAR outType) {
    return outType == kOutHexInt64 ? Hex(static_cast<uint64_t>(value)) : std::to_string(value);
}

template <typename T>
std::string UnsignedText(T value, UCHAR outType) {
    return FormatUnsigned(value, outType);
}

// For the in-types that are hexadecimal by themselves, so the out-type has no say.
template <typename T>
std::string HexText(T value, UCHAR) {
    return Hex(value);
}

std::string FloatText(float value, UCHAR) {
    char text[32];
    // Nine significant digits are enough to get the same float back from the text; 0.1f shows as
    // 0.100000001. A double needs seventeen, as in DoubleText.
    snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

std::string DoubleText(double value, UCHAR) {
    char text[32];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string Bool32Text(int32_t value, UCHAR) { return value != 0 ? "true" : "false"; }

std::string GuidText(GUID value, UCHAR) { return FormatGuid(value); }

std::string FileTimeText(uint64_t ticks, UCHAR) { return FormatFileTime(ticks); }

// DecodeFixed fills this with one copy, so it must stay exactly 16 bytes, in the payload's order.
struct SystemTime {
    uint16_t parts[8];  // year, month, day of week, day, hour, minute, second, milliseconds
};

std::string SystemTimeText(SystemTime time, UCHAR) {
    const uint16_t* parts = time.parts;
    char text[64];
    // parts[2], the day of the week, is left out. The numbers are printed as they came, without a
    // range check, and unlike FormatFileTime the text has no zone mark.
    snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", parts[0], parts[1], parts[3], parts[4],
             parts[5], parts[6], parts[7]);
    return text;
}

bool DecodeUnicodeString(ByteReader& payload, UCHAR, std::string* value, std::string* error) {
    size_t units = 0;
    // Kept before the loop because each U16 moves the reader on. The loop only counts units up to
    // the terminator, which is consumed but not counted; the conversion then starts from here.
    const BYTE* start = payload.Here();
    while (true) {
        uint16_t unit;
        if (!payload.U16(&unit)) {
            *error = "UTF-16 string without terminator";
            return false;
        }
        if (unit == 0) break;
        ++units;
    }
    *value = Utf8FromUtf16(start, units);
    return true;
}

bool DecodeAnsiString(ByteReader& payload, UCHAR outType, std::string* value, std::string* error) {
    std::string raw;
    if (!ReadCString(payload, &raw)) {
        *error = "8-bit string without terminator";
        return false;
    }
    *value = Utf8FromAnsi(reinterpret_cast<const BYTE*>(raw.data()), raw.size(), outType);
    return true;
}

// The length depends on the count in the second byte. Revision 1, count 2, authority 5 and
// sub-authorities 32 and 544 take 8 + 8 bytes and give S-1-5-32-544.
bool DecodeSid(ByteReader& payload, UCHAR, std::string* value, std::string* error) {
    BYTE head[8];  // revision, sub-authority count, 48-bit big-endian authority
    if (!payload.Copy(head, sizeof head)) {
        *error = "payload ends inside a field";
        return false;
    }
    uint64_t authority = 0;
    // The authority is big-endian, so it is shifted in from its first byte; the sub-authorities
    // below are copied in host order.
    for (int i = 2; i < 8; ++i) authority = authority << 8 | head[i];
    std::string text = "S-" + std::to_string(head[0]) + "-" + std::to_string(authority);
    // The count comes from the payload and can be up to 255. Each sub-authority is checked against
    // the bytes left, so a count that is too large ends in an error.
    for (unsigned i = 0; i < head[1]; ++i) {
        uint32_t sub;
        if (!payload.Copy(&sub, sizeof sub)) {
            *error = "payload ends inside a field";
            return false;
        }
        text += "-" + std::to_string(sub);
    }
    *value = text;
    return true;
}

// A 16-bit byte count, then the bytes.
bool ReadCounted(ByteReader& payload, const BYTE** bytes, uint16_t* size, std::string* error) {
    // The order matters: View needs the size that U16 has just read. A count of 0 is valid and
    // gives "0x" for binary data and an empty text for strings.
    if (!payload.U16(size) || !payload.View(*size, bytes)) {
        *error = "payload ends inside a counted field";
        return false;
    }
    return true;
}

bool DecodeBinary(ByteReader& payload, UCHAR, std::string* value, std::string* error) {
    const BYTE* bytes;
    uint16_t size;
    if (!ReadCounted(payload, &bytes, &size, error)) return false;
    std::string text = "0x";
    char digits[3];
    for (uint16_t i = 0; i < size; ++i) {
        // Two digits per byte keep leading zeros, which Hex would drop: 01 AB becomes 0x01ab. The
        // third char of the buffer holds the NUL.
        snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    *value = text;
    return true;
}

bool DecodeCountedString(ByteReader& payload, UCHAR, std::string* value, std::string* error) {
    const BYTE* bytes;
    uint16_t size;
    if (!ReadCounted(payload, &bytes, &size, error)) return false;
    // Checked before halving, which would silently lose the last byte: 5 bytes would pass as 2
    // units.
    if (size % 2 != 0) {
        *error = "odd byte count for a UTF-16 string";
        return false;
    }
    *value = Utf8FromUtf16(bytes, size / 2);
    return true;
}

// The count alone sets the length, so a zero byte does not end the string as it does in
// DecodeAnsiString.
bool DecodeCountedAnsiString(ByteReader& payload, UCHAR outType, std::string* value, std::string* error) {
    const BYTE* bytes;
    uint16_t size;
    if (!ReadCounted(payload, &bytes, &size, error)) return false;
    *value = Utf8FromAnsi(bytes, size, outType);
    return true;
}

struct ValueType {
    UCHAR inType;
    ValueDecoder decode;
};

// One row per supported in-type, searched by value, so the order of rows is free. The C++ type in
// a DecodeFixed row also sets how many bytes are consumed: a wrong size would shift every field
// after it.
constexpr ValueType kValueTypes[] = {
    {kInUnicodeString, DecodeUnicodeString},
    {kInAnsiString, DecodeAnsiString},
    {kInInt8, DecodeFixed<int8_t, Decimal<int8_t>>},
    {kInUInt8, DecodeFixed<uint8_t, UnsignedText<uint8_t>>},
    {kInInt16, DecodeFixed<int16_t, Decimal<int16_t>>},
    {kInUInt16, DecodeFixed<uint16_t, UnsignedText<uint16_t>>},
    {kInInt32, DecodeFixed<int32_t, Int32Text>},
    {kInUInt32, DecodeFixed<uint32_t, UnsignedText<uint32_t>>},
    {kInInt64, DecodeFixed<int64_t, Int64Text>},
    {kInUInt64, DecodeFixed<uint64_t, UnsignedText<uint64_t>>},
    {kInFloat, DecodeFixed<float, FloatText>},
    {kInDouble, DecodeFixed<double, DoubleText>},
    {kInBool32, DecodeFixed<int32_t, Bool32Text>},
    {kInBinary, DecodeBinary},
    {kInGuid, DecodeFixed<GUID, GuidText>},
    {kInFileTime, DecodeFixed<uint64_t, FileTimeText>},
    {kInSystemTime, DecodeFixed<SystemTime, SystemTimeText>},
    {kInSid, DecodeSid},
    {kInHexInt32, DecodeFixed<uint32_t, HexText<uint32_t>>},
    {kInHexInt64, DecodeFixed<uint64_t, HexText<uint64_t>>},
    {kInCountedString, DecodeCountedString},
    {kInCountedAnsiString, DecodeCountedAnsiString},
};

// Reads one value of the field's in-type from the payload.
bool DecodeValue(ByteReader& payload, UCHAR inType, UCHAR outType, std::string* value, std::string* error) {
    // Expects the base type without count flags or kChained; with one of those bits left in, no
    // row would match.
    for (const ValueType& type : kValueTypes) {
        if (type.inType == inType) return type.decode(payload, outType, value, error);
    }
    *error = "unsupported field type " + std::to_string(inType);
    return false;
}

// Only the provider name is kept. The trait records are walked just to check that their sizes fill
// the block exactly.
bool DecodeTraits(const TraceEventData& traits, std::string* name, std::string* error) {
    ByteReader reader(traits.bytes.data(), traits.bytes.size());
    uint16_t size;
    // The size counts its own two bytes. The smallest valid block is 03 00 00: the size and the
    // terminator of an empty name.
    if (!reader.U16(&size) || size != traits.bytes.size() || size < 3) {
        *error = "provider traits: size field does not match the traits";
        return false;
    }
    if (!ReadCString(reader, name)) {
        *error = "provider traits: name without terminator";
        return false;
    }
    *name = ValidUtf8(*name);
    // Trait records: their own 16-bit size, a type byte, then data.
    while (reader.Left() > 0) {
        uint16_t recordSize;
        // A record's size counts its own two bytes, already read here, so 05 00 01 AA BB skips 3
        // more. The test for less than 3 must come first, since the subtraction would wrap for 0
        // or 1.
        if (!reader.U16(&recordSize) || recordSize < 3 || !reader.Skip(recordSize - 2u)) {
            *error = "provider traits: malformed trait record";
            return false;
        }
    }
    return true;
}

struct FieldMetadata {
    std::string name;
    UCHAR inType = 0;  // with its count flags
    UCHAR outType = 0;
    // Set only for kInConstantCount. For a variable count the number of elements is in the
    // payload, not here.
    uint16_t constantCount = 0;
};

// Reads size, tags, event name and then fields until the bytes run out, since no field count is
// stored. A field 78 00 88 12 is named "x", with in-type kInUInt32 chained to out-type
// kOutHexInt32. On failure the outputs may be partly filled.
bool DecodeEventMetadata(const TraceEventData& metadata, std::string* eventName, std::vector<FieldMetadata>* fields,
                         std::string* error) {
    ByteReader reader(metadata.bytes.data(), metadata.bytes.size());
    uint16_t size;
    if (!reader.U16(&size) || size != metadata.bytes.size()) {
        *error = "event metadata: size field does not match the metadata";
        return false;
    }
    if (!ReadTags(reader)) {
        *error = "event metadata: malformed tags";
        return false;
    }
    if (!ReadCString(reader, eventName)) {
        *error = "event metadata: event name without terminator";
        return false;
    }
    *eventName = ValidUtf8(*eventName);
    while (reader.Left() > 0) {
        FieldMetadata field;
        if (!ReadCString(reader, &field.name)) {
            *error = "event metadata: field name without terminator";
            return false;
        }
        field.name = ValidUtf8(field.name);
        if (!reader.U8(&field.inType)) {
            *error = "event metadata: field '" + field.name + "' has no type";
            return false;
        }
        if (field.inType & kChained) {
            if (!reader.U8(&field.outType)) {
                *error = "event metadata: field '" + field.name + "' lacks its output type";
                return false;
            }
            // Tags can follow only an out-type, so a field without one has none. They must be
            // stepped over, or the next bytes would be misread as a count or a name.
            if ((field.outType & kChained) && !ReadTags(reader)) {
                *error = "event metadata: field '" + field.name + "' has malformed tags";
                return false;
            }
            // Cleared only after both bits have been tested. From here on the out-type compares
            // directly with OutType: 0xA3 becomes 35, kOutUtf8.
            field.inType &= static_cast<UCHAR>(~kChained);
            field.outType &= static_cast<UCHAR>(~kChained);
        }
        UCHAR count = field.inType & kInCountMask;
        if (count == kInCountMask) {
            *error = "event metadata: field '" + field.name + "' uses a custom encoding";
            return false;
        }
        // A constant count stands after the out-type and tags, so it can be read only once those
        // are consumed.
        if (count == kInConstantCount && !reader.U16(&field.constantCount)) {
            *error = "event metadata: field '" + field.name + "' lacks its element count";
            return false;
        }
        fields->push_back(std::move(field));
    }
    return true;
}

}  // namespace

// Returns the code point, or -1 for an invalid sequence. The length is never 0, even for empty
// input, so a caller that advances by it must test for the end of the text itself.
int32_t ReadUtf8(const char* text, size_t size, size_t* length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    *length = 1;
    if (size == 0) return -1;
    unsigned char lead = bytes[0];
    if (lead < 0x80) return lead;
    size_t needed;
    uint32_t point;
    // The second byte's range rules out overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5
        // upwards end here with length 1.
        return -1;
    }
    // E2 82 AC starts from 2, becomes 0x82 and then 0x20AC. The length grows only after a byte is
    // accepted, so a bad byte is left to start the next sequence, and a cut one reports just the
    // part that was there.
    for (size_t k = 1; k < needed; ++k) {
        if (k >= size) return -1;
        unsigned char next = bytes[k];
        if (next < low || next > high) return -1;
        // The narrowed range holds for the second byte only; later bytes may be anything from 80
        // to BF.
        low = 0x80;
        high = 0xBF;
        point = point << 6 | (next & 0x3F);
        *length = k + 1;
    }
    return static_cast<int32_t>(point);
}

// Sorts the event's data by descriptor type, decodes traits and metadata, then walks the payload
// field by field as the metadata directs. The decoded event is assigned only on success; a caller
// may pass null for the error but not for the event.
bool DecodeTraceLoggingEvent(const TraceEventRecord& event, DecodedEvent* decoded, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    const TraceEventData* traits = nullptr;
    const TraceEventData* metadata = nullptr;
    std::vector<BYTE> payload;
    for (const TraceEventData& data : event.data) {
        // Only the first block of each metadata type is taken. A second one matches no branch and
        // fails as unexpected.
        if (data.type == EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA && traits == nullptr) {
            traits = &data;
        } else if (data.type == EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA && metadata == nullptr) {
            metadata = &data;
        } else if (data.type == EVENT_DATA_DESCRIPTOR_TYPE_NONE) {
            // Payload pieces are joined in order before decoding, because one value may span
            // descriptors, such as a count in one and its bytes in the next.
            payload.insert(payload.end(), data.bytes.begin(), data.bytes.end());
        } else {
            *error = "unexpected data descriptor of type " + std::to_string(data.type);
            return false;
        }
    }
    if (metadata == nullptr) {
        *error = "no event metadata: not a self-describing event";
        return false;
    }
    DecodedEvent result;
    // Traits are optional: without them the event still decodes and the provider name is left as
    // it was constructed.
    if (traits != nullptr && !DecodeTraits(*traits, &result.providerName, error)) return false;
    std::vector<FieldMetadata> fields;
    if (!DecodeEventMetadata(*metadata, &result.eventName, &fields, error)) return false;

    // One reader serves all fields. Nothing in the payload marks where a field starts, so each
    // value must consume exactly its own bytes, and the first failure ends the whole event.
    ByteReader reader(payload.data(), payload.size());
    for (const FieldMetadata& field : fields) {
        DecodedField out;
        out.name = field.name;
        // The count flags stay in the reported in-type, so an array of kInUInt32 with a variable
        // count is reported as 0x48 while DecodeValue gets 8.
        out.inType = field.inType;
        out.outType = field.outType;
        UCHAR baseType = field.inType & kInTypeMask;
        UCHAR count = field.inType & kInCountMask;
        if (count == 0) {
            if (!DecodeValue(reader, baseType, field.outType, &out.value, error)) {
                *error = "field '" + field.name + "': " + *error;
                return false;
            }
        } else {
            uint16_t elements = field.constantCount;
            // A variable count stands in the payload right before its elements and replaces the 0
            // taken from the metadata. For a constant count the first test fails and nothing is
            // read.
            if (count == kInVariableCount && !reader.U16(&elements)) {
                *error = "field '" + field.name + "': payload ends before the element count";
                return false;
            }
            out.value = "[";
            // With kInUInt8, the bytes 03 00 01 02 03 give [1,2,3], and a count of 0 gives [].
            // Each element goes through the same decoder as a single value.
            for (uint16_t i = 0; i < elements; ++i) {
                std::string element;
                if (!DecodeValue(reader, baseType, field.outType, &element, error)) {
                    *error = "field '" + field.name + "': " + *error;
                    return false;
                }
                if (i > 0) out.value += ",";
                out.value += element;
            }
            out.value += "]";
        }
        result.fields.push_back(std::move(out));
    }
    // Bytes left over mean that metadata and payload disagree, so the values already decoded are
    // discarded too.
    if (reader.Left() != 0) {
        *error = "payload is longer than its metadata describes";
        return false;
    }
    *decoded = std::move(result);
    return true;
}

}  // namespace pal
