// CryptDecodeObjectEx of public key information: the size protocol, the one-block layout, strict DER.
#include <string.h>

#include "CryptTestSupport.h"

namespace crypt_test {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

const Bytes kRsaOid = Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
const Bytes kNull = {0x05, 0x00};
const Bytes kAlgorithm = Tlv(0x30, Concat({kRsaOid, kNull}));
const Bytes kBits = Tlv(0x03, {0x00, 0x30, 0x06, 0x02, 0x01, 0x0B, 0x02, 0x01, 0x03});
const Bytes kInfo = Tlv(0x30, Concat({kAlgorithm, kBits}));

BOOL Decode(const Bytes& der, void* block, DWORD* size) {
    return CryptDecodeObjectEx(kEncoding, X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()), 0,
                               nullptr, block, size);
}

bool Inside(const void* pointer, size_t size, const Bytes& block) {
    auto at = static_cast<const uint8_t*>(pointer);
    return at >= block.data() && at + size <= block.data() + block.size();
}

TEST(DecodePublicKeyInfo, SizeQueryThenDecodeIntoExactlyThatBlock) {
    Bytes der = SubjectPublicKeyInfo(TestKey());
    ASSERT_EQ(der.size(), 294u);
    DWORD size = 0;
    ASSERT_TRUE(Decode(der, nullptr, &size));
    const char* oid = szOID_RSA_RSA;
    EXPECT_EQ(size, sizeof(CERT_PUBLIC_KEY_INFO) + strlen(oid) + 1 + 2 + 270);

    Bytes block(size);  // exactly the size: any write past it is caught by the address sanitizer build
    ASSERT_TRUE(Decode(der, block.data(), &size));
    EXPECT_EQ(size, block.size());
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    EXPECT_STREQ(info->Algorithm.pszObjId, oid);
    EXPECT_TRUE(Inside(info->Algorithm.pszObjId, strlen(oid) + 1, block));
    ASSERT_EQ(info->Algorithm.Parameters.cbData, 2u);
    EXPECT_TRUE(Inside(info->Algorithm.Parameters.pbData, 2, block));
    EXPECT_EQ(Bytes(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.pbData + 2), kNull);
    ASSERT_EQ(info->PublicKey.cbData, 270u);
    EXPECT_EQ(info->PublicKey.cUnusedBits, 0u);
    EXPECT_TRUE(Inside(info->PublicKey.pbData, 270, block));
    // The RSAPublicKey sequence follows the bit string's unused-bits byte at offset 23.
    EXPECT_EQ(Bytes(info->PublicKey.pbData, info->PublicKey.pbData + 270), Bytes(der.begin() + 24, der.end()));
}

TEST(DecodePublicKeyInfo, ShortBlockGivesMoreDataAndTheNeededSize) {
    Bytes der = SubjectPublicKeyInfo(TestKey());
    DWORD needed = 0;
    ASSERT_TRUE(Decode(der, nullptr, &needed));
    for (DWORD offered : {DWORD{0}, needed / 2, needed - 1}) {
        Bytes block(needed, 0xCC);
        DWORD size = offered;
        SetLastError(0);
        EXPECT_FALSE(Decode(der, block.data(), &size)) << offered;
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(size, needed);
        EXPECT_EQ(block, Bytes(needed, 0xCC)) << "nothing written into a block that is too small";
    }
    Bytes larger(needed + 64);
    DWORD size = static_cast<DWORD>(larger.size());
    EXPECT_TRUE(Decode(der, larger.data(), &size));
    EXPECT_EQ(size, needed);
}

TEST(DecodePublicKeyInfo, AcceptsAbsentParametersPaddedBitsAndAnyArcs) {
    // 2.999.3: the first subidentifier carries both top arcs (999 + 80 = 0x437).
    Bytes oid = Tlv(0x06, {0x88, 0x37, 0x03});
    Bytes bits = Tlv(0x03, {0x01, 0xA2});  // seven bits used; the one padding bit is zero
    Bytes der = Tlv(0x30, Concat({Tlv(0x30, oid), bits}));
    DWORD size = 0;
    ASSERT_TRUE(Decode(der, nullptr, &size));
    Bytes block(size);
    ASSERT_TRUE(Decode(der, block.data(), &size));
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
    EXPECT_STREQ(info->Algorithm.pszObjId, "2.999.3");
    EXPECT_EQ(info->Algorithm.Parameters.cbData, 0u);
    EXPECT_EQ(info->Algorithm.Parameters.pbData, nullptr);
    ASSERT_EQ(info->PublicKey.cbData, 1u);
    EXPECT_EQ(info->PublicKey.pbData[0], 0xA2);
    EXPECT_EQ(info->PublicKey.cUnusedBits, 1u);
}

struct RejectCase {
    const char* name;
    Bytes der;
    HRESULT error;
};

TEST(DecodePublicKeyInfo, RejectsWhatStrictDerForbids) {
    Bytes body = Concat({kAlgorithm, kBits});
    Bytes longFormAlgorithm = Concat({{0x30, 0x81, static_cast<uint8_t>(kAlgorithm.size() - 2)},
                                      Bytes(kAlgorithm.begin() + 2, kAlgorithm.end())});
    const RejectCase cases[] = {
        {"indefinite length", Concat({{0x30, 0x80}, body, {0x00, 0x00}}), CRYPT_E_ASN1_RULE},
        {"long form for a short length", Tlv(0x30, Concat({longFormAlgorithm, kBits})), CRYPT_E_ASN1_RULE},
        {"length with a leading zero byte",
         Concat({{0x30, 0x82, 0x00, static_cast<uint8_t>(body.size())}, body}), CRYPT_E_ASN1_RULE},
        {"trailing byte", Concat({kInfo, {0x00}}), CRYPT_E_ASN1_NOEOD},
        {"element after the bit string", Tlv(0x30, Concat({body, kNull})), CRYPT_E_ASN1_NOEOD},
        {"element after the parameters", Tlv(0x30, Concat({Tlv(0x30, Concat({kRsaOid, kNull, kNull})), kBits})),
         CRYPT_E_ASN1_NOEOD},
        {"truncated by one byte", Bytes(kInfo.begin(), kInfo.end() - 1), CRYPT_E_ASN1_EOD},
        {"header only", Bytes(kInfo.begin(), kInfo.begin() + 2), CRYPT_E_ASN1_EOD},
        {"long length cut off", {0x30, 0x82, 0x01}, CRYPT_E_ASN1_EOD},
        {"empty", {}, CRYPT_E_ASN1_EOD},
        {"set instead of sequence", Tlv(0x31, body), CRYPT_E_ASN1_BADTAG},
        {"octet string instead of bit string", Tlv(0x30, Concat({kAlgorithm, Tlv(0x04, {0x00, 0x01})})),
         CRYPT_E_ASN1_BADTAG},
        {"constructed bit string", Tlv(0x30, Concat({kAlgorithm, Tlv(0x23, Tlv(0x03, {0x00, 0x01}))})),
         CRYPT_E_ASN1_BADTAG},
        {"multi-byte tag", Tlv(0x30, Concat({kAlgorithm, {0x1F, 0x03, 0x01, 0x00}})), CRYPT_E_ASN1_BADTAG},
        {"unused bits above seven", Tlv(0x30, Concat({kAlgorithm, Tlv(0x03, {0x08, 0x00})})), CRYPT_E_ASN1_CORRUPT},
        {"unused bits in an empty bit string", Tlv(0x30, Concat({kAlgorithm, Tlv(0x03, {0x01})})),
         CRYPT_E_ASN1_CORRUPT},
        {"bit string without its count", Tlv(0x30, Concat({kAlgorithm, Tlv(0x03, {})})), CRYPT_E_ASN1_CORRUPT},
        {"padding bit set", Tlv(0x30, Concat({kAlgorithm, Tlv(0x03, {0x01, 0x01})})), CRYPT_E_ASN1_RULE},
        {"padded subidentifier", Tlv(0x30, Concat({Tlv(0x30, Tlv(0x06, {0x80, 0x2A})), kBits})),
         CRYPT_E_ASN1_CORRUPT},
        {"unterminated subidentifier", Tlv(0x30, Concat({Tlv(0x30, Tlv(0x06, {0x2A, 0x86})), kBits})),
         CRYPT_E_ASN1_CORRUPT},
        {"empty object identifier", Tlv(0x30, Concat({Tlv(0x30, Tlv(0x06, {})), kBits})), CRYPT_E_ASN1_CORRUPT},
        {"missing bit string", Tlv(0x30, kAlgorithm), CRYPT_E_ASN1_EOD},
    };
    DWORD fixtureSize = 0;
    ASSERT_TRUE(Decode(kInfo, nullptr, &fixtureSize)) << "the unmutated fixture decodes";
    for (const RejectCase& c : cases) {
        for (bool sizeQuery : {true, false}) {
            Bytes block(1024);
            DWORD size = static_cast<DWORD>(block.size());
            SetLastError(0);
            EXPECT_FALSE(Decode(c.der, sizeQuery ? nullptr : block.data(), &size)) << c.name;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.name << (sizeQuery ? " (size query)" : "");
        }
    }
}

TEST(DecodePublicKeyInfo, RefusesWhatItDoesNotDecode) {
    Bytes der = SubjectPublicKeyInfo(TestKey());
    DWORD size = 0;
    struct Case {
        const char* name;
        DWORD encoding;
        LPCSTR structType;
        DWORD flags;
        DWORD* size;
        DWORD error;
    } cases[] = {
        {"other structure", kEncoding, reinterpret_cast<LPCSTR>(9), 0, &size, ERROR_FILE_NOT_FOUND},
        {"structure named by OID text", kEncoding, szOID_RSA_RSA, 0, &size, ERROR_FILE_NOT_FOUND},
        {"other encoding", 0x2, X509_PUBLIC_KEY_INFO, 0, &size, ERROR_FILE_NOT_FOUND},
        {"no encoding", 0, X509_PUBLIC_KEY_INFO, 0, &size, ERROR_INVALID_PARAMETER},
        {"allocation flag", kEncoding, X509_PUBLIC_KEY_INFO, 0x8000, &size, ERROR_INVALID_PARAMETER},
        {"no size", kEncoding, X509_PUBLIC_KEY_INFO, 0, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(CryptDecodeObjectEx(c.encoding, c.structType, der.data(), static_cast<DWORD>(der.size()),
                                         c.flags, nullptr, nullptr, c.size))
            << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // Either encoding type alone means DER.
    for (DWORD encoding : {X509_ASN_ENCODING, PKCS_7_ASN_ENCODING}) {
        EXPECT_TRUE(CryptDecodeObjectEx(encoding, X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()), 0,
                                        nullptr, nullptr, &size));
    }
}

}  // namespace
}  // namespace crypt_test
