// Strict DER reader for public key information: definite minimal lengths, exact sizes, no trailing bytes.
#include <string.h>

#include "crypt/crypt.h"

#include "pal/wincrypt.h"

namespace pal::der {
namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagObjectId = 0x06;
constexpr uint8_t kTagSequence = 0x30;

struct Element {
    uint8_t tag = 0;
    const uint8_t* start = nullptr;  // the tag byte
    size_t totalSize = 0;            // tag, length and content
    const uint8_t* content = nullptr;
    size_t size = 0;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : next_(data), left_(size) {}

    bool AtEnd() const { return left_ == 0; }

    HRESULT Read(Element* element) {
        if (left_ < 2) return CRYPT_E_ASN1_EOD;
        // Only low tag numbers occur in these structures; a multi-byte tag is nothing they may hold.
        if ((next_[0] & 0x1F) == 0x1F) return CRYPT_E_ASN1_BADTAG;
        size_t headerSize = 2;
        size_t length = next_[1];
        if (length == 0x80) return CRYPT_E_ASN1_RULE;
        if (length == 0xFF) return CRYPT_E_ASN1_CORRUPT;
        if (length > 0x80) {
            size_t lengthBytes = length & 0x7F;
            if (lengthBytes > left_ - 2) return CRYPT_E_ASN1_EOD;
            if (next_[2] == 0) return CRYPT_E_ASN1_RULE;
            // At least 2^32 bytes: more than any input can hold.
            if (lengthBytes > sizeof(uint32_t)) return CRYPT_E_ASN1_EOD;
            length = 0;
            for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | next_[2 + i];
            if (length < 0x80) return CRYPT_E_ASN1_RULE;
            headerSize += lengthBytes;
        }
        if (length > left_ - headerSize) return CRYPT_E_ASN1_EOD;
        element->tag = next_[0];
        element->start = next_;
        element->totalSize = headerSize + length;
        element->content = next_ + headerSize;
        element->size = length;
        next_ += element->totalSize;
        left_ -= element->totalSize;
        return S_OK;
    }

    HRESULT Expect(uint8_t tag, Element* element) {
        HRESULT result = Read(element);
        if (result != S_OK) return result;
        return element->tag == tag ? S_OK : CRYPT_E_ASN1_BADTAG;
    }

private:
    const uint8_t* next_;
    size_t left_;
};

// Subidentifiers in the fewest octets, none beyond 64 bits, the last one complete.
HRESULT CheckObjectId(const Element& oid) {
    if (oid.size == 0 || (oid.content[oid.size - 1] & 0x80) != 0) return CRYPT_E_ASN1_CORRUPT;
    size_t i = 0;
    while (i < oid.size) {
        if (oid.content[i] == 0x80) return CRYPT_E_ASN1_CORRUPT;  // a subidentifier in more octets than needed
        uint64_t value = 0;
        uint8_t byte;
        do {
            byte = oid.content[i++];
            if (value > (UINT64_MAX >> 7)) return CRYPT_E_ASN1_LARGE;
            value = (value << 7) | (byte & 0x7F);
        } while ((byte & 0x80) != 0);
    }
    return S_OK;
}

// Writes the decimal digits of `value` at `text` + `length` (when there is a text); gives the new length. The size
// query only counts them.
size_t PutDecimal(uint64_t value, char* text, size_t length) {
    size_t count = 1;
    for (uint64_t below = 10; count < 20 && value >= below; below *= 10) ++count;
    if (text != nullptr) {
        for (size_t i = count; i-- > 0; value /= 10) text[length + i] = static_cast<char>('0' + value % 10);
    }
    return length + count;
}

// A positive INTEGER in its minimal two's-complement form; gives the magnitude without the sign byte.
HRESULT PositiveInteger(const Element& integer, const uint8_t** magnitude, size_t* size) {
    const uint8_t* content = integer.content;
    size_t count = integer.size;
    if (count == 0) return CRYPT_E_ASN1_CORRUPT;
    if (count > 1 && ((content[0] == 0x00 && content[1] < 0x80) || (content[0] == 0xFF && content[1] >= 0x80))) {
        return CRYPT_E_ASN1_RULE;
    }
    if ((content[0] & 0x80) != 0) return NTE_BAD_DATA;
    if (content[0] == 0x00) {
        ++content;
        --count;
    }
    if (count == 0) return NTE_BAD_DATA;
    *magnitude = content;
    *size = count;
    return S_OK;
}

// The one SEQUENCE that makes up all of `data`.
HRESULT ExpectWholeSequence(const uint8_t* data, size_t size, Element* sequence) {
    Reader outer(data, size);
    HRESULT result = outer.Expect(kTagSequence, sequence);
    if (result != S_OK) return result;
    return outer.AtEnd() ? S_OK : CRYPT_E_ASN1_NOEOD;
}

}  // namespace

HRESULT ReadSubjectPublicKeyInfo(const uint8_t* data, size_t size, PublicKeyInfo* info) {
    Element spki;
    HRESULT result = ExpectWholeSequence(data, size, &spki);
    if (result != S_OK) return result;

    Reader fields(spki.content, spki.size);
    Element algorithm;
    if ((result = fields.Expect(kTagSequence, &algorithm)) != S_OK) return result;
    Reader algorithmFields(algorithm.content, algorithm.size);
    Element oid;
    if ((result = algorithmFields.Expect(kTagObjectId, &oid)) != S_OK) return result;
    PublicKeyInfo decoded;
    if ((result = CheckObjectId(oid)) != S_OK) return result;
    decoded.algorithmOid = oid.content;
    decoded.algorithmOidSize = oid.size;
    if (!algorithmFields.AtEnd()) {
        Element parameters;
        if ((result = algorithmFields.Read(&parameters)) != S_OK) return result;
        if (!algorithmFields.AtEnd()) return CRYPT_E_ASN1_NOEOD;
        decoded.parameters = parameters.start;
        decoded.parametersSize = parameters.totalSize;
    }

    Element bits;
    if ((result = fields.Expect(kTagBitString, &bits)) != S_OK) return result;
    if (!fields.AtEnd()) return CRYPT_E_ASN1_NOEOD;
    if (bits.size == 0) return CRYPT_E_ASN1_CORRUPT;
    unsigned unused = bits.content[0];
    if (unused > 7 || (unused != 0 && bits.size == 1)) return CRYPT_E_ASN1_CORRUPT;
    if (unused != 0 && (bits.content[bits.size - 1] & ((1u << unused) - 1)) != 0) return CRYPT_E_ASN1_RULE;
    decoded.publicKey = bits.content + 1;
    decoded.publicKeySize = bits.size - 1;
    decoded.unusedBits = unused;
    *info = decoded;
    return S_OK;
}

size_t ObjectIdText(const uint8_t* oid, size_t size, char* text) {
    // RSA keys, nearly all that are decoded, carry this one; its text needs no arithmetic.
    static constexpr uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    if (size == sizeof kRsaEncryption && memcmp(oid, kRsaEncryption, size) == 0) {
        constexpr size_t kRsaEncryptionLength = sizeof szOID_RSA_RSA - 1;
        if (text != nullptr) memcpy(text, szOID_RSA_RSA, kRsaEncryptionLength);
        return kRsaEncryptionLength;
    }
    size_t length = 0;
    bool first = true;
    for (size_t i = 0; i < size;) {
        uint64_t value = 0;
        uint8_t byte;
        do {
            byte = oid[i++];
            value = (value << 7) | (byte & 0x7F);
        } while ((byte & 0x80) != 0);
        if (first) {
            // The first subidentifier carries the first two arcs.
            unsigned top = value < 40 ? 0 : value < 80 ? 1 : 2;
            length = PutDecimal(top, text, length);
            value -= 40 * top;
            first = false;
        }
        if (text != nullptr) text[length] = '.';
        length = PutDecimal(value, text, length + 1);
    }
    return length;
}

HRESULT ReadRsaPublicKey(const uint8_t* data, size_t size, RsaPublicKey* key) {
    Element sequence;
    HRESULT result = ExpectWholeSequence(data, size, &sequence);
    if (result != S_OK) return result;
    Reader fields(sequence.content, sequence.size);
    Element modulus;
    Element exponent;
    if ((result = fields.Expect(kTagInteger, &modulus)) != S_OK) return result;
    if ((result = fields.Expect(kTagInteger, &exponent)) != S_OK) return result;
    if (!fields.AtEnd()) return CRYPT_E_ASN1_NOEOD;
    RsaPublicKey decoded;
    if ((result = PositiveInteger(modulus, &decoded.modulus, &decoded.modulusSize)) != S_OK) return result;
    if ((result = PositiveInteger(exponent, &decoded.exponent, &decoded.exponentSize)) != S_OK) return result;
    *key = decoded;
    return S_OK;
}

}  // namespace pal::der
