// CryptoAPI subset: decoding public key information, provider contexts on key containers, RSA public keys.
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "crypt/crypt.h"
#include "handles.h"
#include "internal.h"
#include "pal/wincrypt.h"

namespace {

// A context stands for an opened container; public keys imported through it live on their own.
struct ProviderContext {};

// A context holds nothing, so every context's handle names this one object.
ProviderContext theProviderContext;

struct RsaPublicKeyObject {
    std::vector<uint8_t> modulus;  // big-endian magnitude, (bitLength + 7) / 8 bytes
    uint32_t exponent = 0;
    uint32_t bitLength = 0;
};

// The largest key the full RSA provider type handles.
constexpr uint32_t kMaxModulusBits = 16384;

using Providers = pal::Handles<ProviderContext, pal::HandleKind::CryptProvider>;
using Keys = pal::Handles<RsaPublicKeyObject, pal::HandleKind::CryptKey>;

// Runs the body of an operation that gives ERROR_SUCCESS or a failure code; a failure becomes the thread's
// last error and the result FALSE.
template <typename Body>
BOOL Complete(Body body) {
    DWORD code;
    try {
        code = body();
    } catch (const std::bad_alloc&) {
        code = static_cast<DWORD>(NTE_NO_MEMORY);
    }
    if (code == ERROR_SUCCESS) return TRUE;
    SetLastError(code);
    return FALSE;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The certificate encoding type is used when given, else the message one; both mean DER here.
DWORD CheckEncoding(DWORD encoding) {
    DWORD certificate = encoding & 0xFFFF;
    DWORD message = encoding >> 16;
    if (certificate == 0 && message == 0) return ERROR_INVALID_PARAMETER;
    bool der = certificate != 0 ? certificate == X509_ASN_ENCODING : message == (PKCS_7_ASN_ENCODING >> 16);
    return der ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

std::string StructTypeText(LPCSTR structType) {
    uintptr_t value = reinterpret_cast<uintptr_t>(structType);
    if ((value >> 16) == 0) return std::to_string(value);
    return structType;
}

DWORD DecodePublicKeyInfo(DWORD encoding, LPCSTR structType, const BYTE* encoded, DWORD encodedSize, DWORD flags,
                          void* structInfo, DWORD* structInfoSize) {
    if (structInfoSize == nullptr || (encoded == nullptr && encodedSize != 0)) return ERROR_INVALID_PARAMETER;
    DWORD encodingCheck = CheckEncoding(encoding);
    if (encodingCheck != ERROR_SUCCESS) return encodingCheck;
    if (structType != X509_PUBLIC_KEY_INFO) return ERROR_FILE_NOT_FOUND;
    // No allocation or no-copy modes: the decoded information always goes into the caller's block.
    if (flags != 0) return ERROR_INVALID_PARAMETER;

    pal::der::PublicKeyInfo decoded;
    HRESULT read = pal::der::ReadSubjectPublicKeyInfo(encoded, encodedSize, &decoded);
    if (read != S_OK) return static_cast<DWORD>(read);

    // The structure first, then what it points to: the object identifier's text, the parameters, the key bits.
    size_t oidSize = pal::der::ObjectIdText(decoded.algorithmOid, decoded.algorithmOidSize, nullptr) + 1;
    size_t needed = sizeof(CERT_PUBLIC_KEY_INFO) + oidSize + decoded.parametersSize + decoded.publicKeySize;
    if (structInfo == nullptr) {
        *structInfoSize = static_cast<DWORD>(needed);
        return ERROR_SUCCESS;
    }
    if (*structInfoSize < needed) {
        *structInfoSize = static_cast<DWORD>(needed);
        return ERROR_MORE_DATA;
    }

    BYTE* block = static_cast<BYTE*>(structInfo);
    BYTE* oid = block + sizeof(CERT_PUBLIC_KEY_INFO);
    BYTE* parameters = oid + oidSize;
    BYTE* publicKey = parameters + decoded.parametersSize;
    pal::der::ObjectIdText(decoded.algorithmOid, decoded.algorithmOidSize, reinterpret_cast<char*>(oid));
    oid[oidSize - 1] = 0;
    if (decoded.parametersSize != 0) memcpy(parameters, decoded.parameters, decoded.parametersSize);
    if (decoded.publicKeySize != 0) memcpy(publicKey, decoded.publicKey, decoded.publicKeySize);

    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = reinterpret_cast<LPSTR>(oid);
    info.Algorithm.Parameters.cbData = static_cast<DWORD>(decoded.parametersSize);
    info.Algorithm.Parameters.pbData = decoded.parametersSize != 0 ? parameters : nullptr;
    info.PublicKey.cbData = static_cast<DWORD>(decoded.publicKeySize);
    info.PublicKey.pbData = decoded.publicKeySize != 0 ? publicKey : nullptr;
    info.PublicKey.cUnusedBits = decoded.unusedBits;
    memcpy(block, &info, sizeof info);
    *structInfoSize = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
}

DWORD AcquireContext(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD type, DWORD flags) {
    if (provider == nullptr) return ERROR_INVALID_PARAMETER;
    if (providerName != nullptr) return static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
    if (type == 0 || type > 999) return static_cast<DWORD>(NTE_BAD_PROV_TYPE);
    if (type != PROV_RSA_FULL) return static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF);
    // CRYPT_VERIFYCONTEXT is several bits, valid only all together.
    DWORD verifyBits = flags & CRYPT_VERIFYCONTEXT;
    if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET)) != 0 ||
        (verifyBits != 0 && verifyBits != CRYPT_VERIFYCONTEXT)) {
        return static_cast<DWORD>(NTE_BAD_FLAGS);
    }

    if (verifyBits != 0) {
        // A verification context has no container: it cannot create one and names none.
        if ((flags & CRYPT_NEWKEYSET) != 0) return static_cast<DWORD>(NTE_BAD_FLAGS);
        if (container != nullptr) return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
    } else {
        DWORD acquired = pal::keystore::AcquireContainer((flags & CRYPT_MACHINE_KEYSET) != 0, container,
                                                         (flags & CRYPT_NEWKEYSET) != 0);
        if (acquired != ERROR_SUCCESS) return acquired;
    }

    uintptr_t handle = Providers::InsertLasting(theProviderContext);
    if (handle == 0) return static_cast<DWORD>(NTE_NO_MEMORY);
    *provider = handle;
    return ERROR_SUCCESS;
}

DWORD ImportPublicKeyInfo(HCRYPTPROV provider, DWORD encoding, PCERT_PUBLIC_KEY_INFO info, HCRYPTKEY* key) {
    if (info == nullptr || key == nullptr) return ERROR_INVALID_PARAMETER;
    if (Providers::Find(provider) == nullptr) return static_cast<DWORD>(NTE_BAD_UID);
    DWORD encodingCheck = CheckEncoding(encoding);
    if (encodingCheck != ERROR_SUCCESS) return encodingCheck;
    if (info->Algorithm.pszObjId == nullptr || strcmp(info->Algorithm.pszObjId, szOID_RSA_RSA) != 0) {
        return static_cast<DWORD>(NTE_BAD_ALGID);
    }
    const CRYPT_BIT_BLOB& bits = info->PublicKey;
    if (bits.pbData == nullptr && bits.cbData != 0) return ERROR_INVALID_PARAMETER;
    if (bits.cUnusedBits != 0) return static_cast<DWORD>(NTE_BAD_DATA);

    pal::der::RsaPublicKey rsa;
    HRESULT read = pal::der::ReadRsaPublicKey(bits.pbData, bits.cbData, &rsa);
    if (read != S_OK) return static_cast<DWORD>(read);
    if (rsa.exponentSize > sizeof(uint32_t)) return static_cast<DWORD>(NTE_BAD_DATA);
    uint32_t topBits = 0;
    for (uint8_t top = rsa.modulus[0]; top != 0; top >>= 1) ++topBits;
    if (rsa.modulusSize > kMaxModulusBits / 8) return static_cast<DWORD>(NTE_BAD_DATA);
    uint32_t bitLength = static_cast<uint32_t>(rsa.modulusSize - 1) * 8 + topBits;

    auto object = std::make_shared<RsaPublicKeyObject>();
    object->modulus.assign(rsa.modulus, rsa.modulus + rsa.modulusSize);
    for (size_t i = 0; i < rsa.exponentSize; ++i) object->exponent = (object->exponent << 8) | rsa.exponent[i];
    object->bitLength = bitLength;
    uintptr_t handle = Keys::Insert(std::move(object));
    if (handle == 0) return static_cast<DWORD>(NTE_NO_MEMORY);
    *key = handle;
    return ERROR_SUCCESS;
}

// to[i] = from[size - 1 - i], eight bytes a step.
void CopyReversed(const uint8_t* from, size_t size, BYTE* to) {
    for (; size >= sizeof(uint64_t); size -= sizeof(uint64_t), to += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, from + size - sizeof word, sizeof word);
        word = __builtin_bswap64(word);
        memcpy(to, &word, sizeof word);
    }
    for (size_t i = 0; i < size; ++i) to[i] = from[size - 1 - i];
}

void PutLittleEndian32(BYTE* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

DWORD ExportKey(HCRYPTKEY key, HCRYPTKEY exchangeKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* dataSize) {
    if (dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<RsaPublicKeyObject> object = Keys::Find(key);
    // A public key blob is never encrypted, so there is no exchange key to name.
    if (object == nullptr || exchangeKey != 0) return static_cast<DWORD>(NTE_BAD_KEY);
    if (blobType != PUBLICKEYBLOB) return static_cast<DWORD>(NTE_BAD_TYPE);
    if (flags != 0) return static_cast<DWORD>(NTE_BAD_FLAGS);

    constexpr size_t kHeaderSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
    DWORD needed = static_cast<DWORD>(kHeaderSize + object->modulus.size());
    if (data == nullptr) {
        *dataSize = needed;
        return ERROR_SUCCESS;
    }
    if (*dataSize < needed) {
        *dataSize = needed;
        return ERROR_MORE_DATA;
    }
    // BLOBHEADER, RSAPUBKEY ("RSA1"), then the modulus least significant byte first; all little-endian.
    data[0] = PUBLICKEYBLOB;
    data[1] = CUR_BLOB_VERSION;
    data[2] = 0;
    data[3] = 0;
    PutLittleEndian32(data + 4, CALG_RSA_KEYX);
    PutLittleEndian32(data + 8, 0x31415352);
    PutLittleEndian32(data + 12, object->bitLength);
    PutLittleEndian32(data + 16, object->exponent);
    CopyReversed(object->modulus.data(), object->modulus.size(), data + kHeaderSize);
    *dataSize = needed;
    return ERROR_SUCCESS;
}

}  // namespace

BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                                DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                                void* pvStructInfo, DWORD* pcbStructInfo) {
    // The decoding parameters only steer the allocation mode, which is not offered.
    (void)pDecodePara;
    uint32_t fault;
    if (PAL_CALL_GATE("CryptDecodeObjectEx", &fault, "0x%x %s %u 0x%x %p", dwCertEncodingType,
                      StructTypeText(lpszStructType).c_str(), cbEncoded, dwFlags, pvStructInfo)) {
        return Fail(fault);
    }
    return Complete([&] {
        return DecodePublicKeyInfo(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, pvStructInfo,
                                   pcbStructInfo);
    });
}

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider, DWORD dwProvType,
                                 DWORD dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("CryptAcquireContextW", &fault, "%s %s %u 0x%x",
                      pal::keystore::DescribeName(szContainer).c_str(), szProvider == nullptr ? "(default)" : "(named)",
                      dwProvType, dwFlags)) {
        return Fail(fault);
    }
    return Complete([&] { return AcquireContext(phProv, szContainer, szProvider, dwProvType, dwFlags); });
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("CryptReleaseContext", &fault, "%p 0x%x", reinterpret_cast<void*>(hProv), dwFlags)) {
        return Fail(fault);
    }
    if (Providers::Remove(hProv) == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_UID));
    // Nonzero flags fail the call, but the context is released all the same.
    if (dwFlags != 0) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    return TRUE;
}

BOOL WINAPI CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pInfo,
                                     HCRYPTKEY* phKey) {
    uint32_t fault;
    if (PAL_CALL_GATE("CryptImportPublicKeyInfo", &fault, "%p 0x%x", reinterpret_cast<void*>(hCryptProv),
                      dwCertEncodingType)) {
        return Fail(fault);
    }
    return Complete([&] { return ImportPublicKeyInfo(hCryptProv, dwCertEncodingType, pInfo, phKey); });
}

BOOL WINAPI CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                           DWORD* pdwDataLen) {
    uint32_t fault;
    if (PAL_CALL_GATE("CryptExportKey", &fault, "%p %p 0x%x 0x%x %p", reinterpret_cast<void*>(hKey),
                      reinterpret_cast<void*>(hExpKey), dwBlobType, dwFlags, static_cast<void*>(pbData))) {
        return Fail(fault);
    }
    return Complete([&] { return ExportKey(hKey, hExpKey, dwBlobType, dwFlags, pbData, pdwDataLen); });
}

BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    uint32_t fault;
    if (PAL_CALL_GATE("CryptDestroyKey", &fault, "%p", reinterpret_cast<void*>(hKey))) return Fail(fault);
    if (Keys::Remove(hKey) == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    return TRUE;
}
