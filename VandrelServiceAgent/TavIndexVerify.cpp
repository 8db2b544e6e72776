// Signature verification: the built-in key table, the path from a built-in key to a CNG key, the SHA-256
// digest and the PSS check, and the two exports that verify index files and detached signatures.
#include <string.h>

#include "TavIndexVerify.h"

#include "AgentExports.h"
#include "TraceMessage.h"

namespace {

constexpr LPCWSTR kSource = TRACE_SOURCE_NAME;

constexpr size_t kKeyModulusOffset = 33;
constexpr DWORD kModulusSize = 256;
constexpr DWORD kSignatureSize = 256;
constexpr DWORD kDigestSize = 32;
constexpr ULONG kPssSaltSize = 8;
constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr LPCWSTR kMachineContainer = AGENT_TEXT("KELMSIG");

// Index file layout.
constexpr size_t kBodyOffsetField = 16;
constexpr size_t kSignerModulusOffset = 32;
constexpr size_t kSignatureOffset = 288;
constexpr LONGLONG kIndexHeaderSize = 544;
constexpr LONGLONG kLargestIndexFile = 0x7FFFFFFF;

}  // namespace

// The two public keys of the signing authority, each a DER SubjectPublicKeyInfo of an RSA-2048 key; the build
// makes the table from the key files it is given.
const BYTE BuiltInKeyTable[2 * kKeyEntrySize] = {
#include "BuiltInKeyTable.inc"
};

namespace {

// Where each caller reports the steps of key acquisition and signature check.
struct KeyTraceLines {
    int decodeSize;
    int decode;
    int createDefault;
    int machine;
    int acquire;
    int import;
    int exportSize;
    int exportBlob;
    int verifyStatus;
    int success;
};

constexpr KeyTraceLines kIndexFileLines = {422, 434, 452, 477, 487, 497, 504, 514, 557, 562};
constexpr KeyTraceLines kSignatureLines = {636, 650, 670, 696, 707, 718, 727, 739, 787, 796};

// What one verification holds; each item is empty until obtained.
struct VerificationResources {
    CERT_PUBLIC_KEY_INFO* keyInfo = nullptr;
    HCRYPTPROV provider = 0;
    HCRYPTKEY capiKey = 0;
    BYTE* exportedBlob = nullptr;
    BCRYPT_ALG_HANDLE rsaAlgorithm = nullptr;
    BCRYPT_KEY_HANDLE cngKey = nullptr;
};

// Not the reverse of acquisition: the CryptoAPI key and context go last.
void ReleaseVerificationResources(VerificationResources* resources) {
    if (resources->exportedBlob != nullptr) CoTaskMemFree(resources->exportedBlob);
    if (resources->cngKey != nullptr) BCryptDestroyKey(resources->cngKey);
    if (resources->rsaAlgorithm != nullptr) BCryptCloseAlgorithmProvider(resources->rsaAlgorithm, 0);
    if (resources->keyInfo != nullptr) LocalFree(resources->keyInfo);
    if (resources->capiKey != 0) CryptDestroyKey(resources->capiKey);
    if (resources->provider != 0) CryptReleaseContext(resources->provider, 0);
    *resources = VerificationResources{};
}

void TraceLastError(int line, LPCWSTR format) {
    TraceMessage(TRACE_LEVEL_INFORMATION, kSource, line, format, static_cast<unsigned int>(GetLastError()));
}

// A CryptoAPI context of the default RSA provider, in the user's default container, created when missing,
// or in the machine container when the user has no key store at all.
bool AcquireProviderContext(const KeyTraceLines& lines, HCRYPTPROV* provider) {
    if (CryptAcquireContextW(provider, nullptr, nullptr, PROV_RSA_FULL, 0)) return true;
    DWORD openError = GetLastError();
    if (openError == static_cast<DWORD>(NTE_BAD_KEYSET)) {
        if (CryptAcquireContextW(provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return true;
        TraceLastError(lines.createDefault, AGENT_TEXT("CryptAcquireContext(CRYPT_NEWKEYSET) failed. err=0x%x."));
        return false;
    }
    if (openError == ERROR_FILE_NOT_FOUND) {
        if (CryptAcquireContextW(provider, kMachineContainer, nullptr, PROV_RSA_FULL,
                                 CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET)) {
            return true;
        }
        if (GetLastError() == static_cast<DWORD>(NTE_EXISTS) &&
            CryptAcquireContextW(provider, kMachineContainer, nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET)) {
            return true;
        }
        TraceLastError(lines.machine, AGENT_TEXT("CryptAcquireContext(CRYPT_MACHINE_KEYSET) failed. err=0x%x."));
        return false;
    }
    TraceLastError(lines.acquire, AGENT_TEXT("CryptAcquireContext failed. err=0x%x."));
    return false;
}

// The numbers a CryptoAPI PUBLICKEYBLOB gives for its CNG counterpart.
struct CngRsaPublicLayout {
    DWORD bitLength;
    DWORD exponent;
    DWORD exponentSize;  // significant bytes of the exponent, at least 1
    DWORD modulusSize;
};

CngRsaPublicLayout ReadCapiRsaPublicKey(const BYTE* capiBlob) {
    CngRsaPublicLayout layout{};
    memcpy(&layout.bitLength, capiBlob + 12, sizeof layout.bitLength);
    memcpy(&layout.exponent, capiBlob + 16, sizeof layout.exponent);
    layout.exponentSize = (layout.exponent & 0xFF000000u) ? 4
                          : (layout.exponent & 0xFF0000u) ? 3
                          : (layout.exponent & 0xFF00u)   ? 2
                                                          : 1;
    layout.modulusSize = (layout.bitLength + 7) >> 3;
    return layout;
}

}  // namespace

DWORD CngRsaPublicBlobSize(const BYTE* capiBlob) {
    CngRsaPublicLayout layout = ReadCapiRsaPublicKey(capiBlob);
    DWORD size = layout.modulusSize + sizeof(BCRYPT_RSAKEY_BLOB);
    if (size < layout.modulusSize) return 0;
    return size + layout.exponentSize;
}

void FillCngRsaPublicBlob(const BYTE* capiBlob, BYTE* blob, DWORD blobSize) {
    CngRsaPublicLayout layout = ReadCapiRsaPublicKey(capiBlob);
    memset(blob, 0, blobSize);
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    header.BitLength = layout.bitLength;
    header.cbPublicExp = layout.exponentSize;
    header.cbModulus = layout.modulusSize;
    header.cbPrime1 = 0;
    header.cbPrime2 = 0;
    memcpy(blob, &header, sizeof header);
    // Both numbers go big-endian; the CryptoAPI blob holds them least significant byte first.
    BYTE* exponentBytes = blob + sizeof header;
    for (DWORD i = 0; i < layout.exponentSize; ++i) {
        exponentBytes[layout.exponentSize - 1 - i] = static_cast<BYTE>(layout.exponent >> (8 * i));
    }
    BYTE* modulusBytes = exponentBytes + layout.exponentSize;
    const BYTE* capiModulus = capiBlob + 20;
    // Eight bytes a step: the last eight of the CryptoAPI modulus, swapped, are the first eight of the CNG one.
    DWORD left = layout.modulusSize;
    for (; left >= sizeof(ULONGLONG); left -= sizeof(ULONGLONG), modulusBytes += sizeof(ULONGLONG)) {
        ULONGLONG word;
        memcpy(&word, capiModulus + left - sizeof word, sizeof word);
        word = __builtin_bswap64(word);
        memcpy(modulusBytes, &word, sizeof word);
    }
    for (DWORD i = 0; i < left; ++i) modulusBytes[i] = capiModulus[left - 1 - i];
}

HRESULT ImportCapiRsaPublicKey(BCRYPT_ALG_HANDLE algorithm, const BYTE* capiBlob, BCRYPT_KEY_HANDLE* key) {
    DWORD blobSize = CngRsaPublicBlobSize(capiBlob);
    if (blobSize == 0) return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
    auto* blob = static_cast<BYTE*>(CoTaskMemAlloc(blobSize));
    if (blob == nullptr) return E_OUTOFMEMORY;
    FillCngRsaPublicBlob(capiBlob, blob, blobSize);
    NTSTATUS status = BCryptImportKeyPair(algorithm, nullptr, BCRYPT_RSAPUBLIC_BLOB, key, blob, blobSize, 0);
    CoTaskMemFree(blob);
    return HRESULT_FROM_NT(status);
}

namespace {

// Turns built-in key `keyIndex` into a CNG key; the caller releases `resources` whatever the outcome.
bool AcquireBuiltInKey(int keyIndex, const KeyTraceLines& lines, VerificationResources* resources) {
    const BYTE* entry = BuiltInKeyTable + kKeyEntrySize * static_cast<DWORD>(keyIndex);
    DWORD infoSize = 0;
    if (!CryptDecodeObjectEx(kCertEncoding, X509_PUBLIC_KEY_INFO, entry, kKeyEntrySize, 0, nullptr, nullptr,
                             &infoSize)) {
        TraceLastError(lines.decodeSize, AGENT_TEXT("Failed to parse public key. Error 0x%.8X"));
        return false;
    }
    resources->keyInfo = static_cast<CERT_PUBLIC_KEY_INFO*>(LocalAlloc(LMEM_FIXED, infoSize));
    if (resources->keyInfo == nullptr) return false;
    if (!CryptDecodeObjectEx(kCertEncoding, X509_PUBLIC_KEY_INFO, entry, kKeyEntrySize, 0, nullptr,
                             resources->keyInfo, &infoSize)) {
        TraceLastError(lines.decode, AGENT_TEXT("Failed to parse public key. Error 0x%.8X"));
        return false;
    }

    HCRYPTPROV provider = 0;
    if (!AcquireProviderContext(lines, &provider)) return false;
    resources->provider = provider;

    HCRYPTKEY capiKey = 0;
    if (!CryptImportPublicKeyInfo(resources->provider, kCertEncoding, resources->keyInfo, &capiKey)) {
        TraceLastError(lines.import, AGENT_TEXT("CryptImportPublicKeyInfo failed. err=0x%x."));
        return false;
    }
    resources->capiKey = capiKey;

    DWORD blobSize = 0;
    if (!CryptExportKey(resources->capiKey, 0, PUBLICKEYBLOB, 0, nullptr, &blobSize)) {
        TraceLastError(lines.exportSize, AGENT_TEXT("CryptExportKey failed. err=0x%x."));
        return false;
    }
    resources->exportedBlob = static_cast<BYTE*>(CoTaskMemAlloc(blobSize));
    if (resources->exportedBlob == nullptr) return false;
    if (!CryptExportKey(resources->capiKey, 0, PUBLICKEYBLOB, 0, resources->exportedBlob, &blobSize)) {
        TraceLastError(lines.exportBlob, AGENT_TEXT("CryptExportKey failed. err=0x%x."));
        return false;
    }

    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0))) {
        return false;
    }
    resources->rsaAlgorithm = algorithm;

    BCRYPT_KEY_HANDLE key = nullptr;
    HRESULT imported = ImportCapiRsaPublicKey(resources->rsaAlgorithm, resources->exportedBlob, &key);
    resources->cngKey = key;
    if (imported < 0) return false;
    return resources->cngKey != nullptr;
}

}  // namespace

void ComputeSha256(const BYTE* data, ULONG size, BYTE* digest) {
    if (data == nullptr || digest == nullptr) return;
    memset(digest, 0, kDigestSize);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    BYTE* hashObject = nullptr;
    DWORD objectLength = 0;
    DWORD digestLength = 0;
    ULONG written = 0;
    if (NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        NT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                                     sizeof objectLength, &written, 0)) &&
        (hashObject = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, objectLength))) != nullptr &&
        NT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&digestLength),
                                     sizeof digestLength, &written, 0)) &&
        NT_SUCCESS(BCryptCreateHash(algorithm, &hash, hashObject, objectLength, nullptr, 0, 0)) &&
        NT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), size, 0))) {
        BCryptFinishHash(hash, digest, digestLength, 0);
    }
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (hashObject != nullptr) HeapFree(GetProcessHeap(), 0, hashObject);
}

namespace {

bool VerifyPssSignature(BCRYPT_KEY_HANDLE key, const BYTE* digest, const BYTE* signature, const KeyTraceLines& lines) {
    BCRYPT_PSS_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM, kPssSaltSize};
    NTSTATUS status = BCryptVerifySignature(key, &padding, const_cast<PUCHAR>(digest), kDigestSize,
                                            const_cast<PUCHAR>(signature), kSignatureSize, BCRYPT_PAD_PSS);
    if (status < 0) return false;
    if (status != 0) {
        TraceLastError(lines.verifyStatus, AGENT_TEXT("BCryptVerifySignature failed. Error 0x%.8X"));
        return false;
    }
    TraceMessage(TRACE_LEVEL_INFORMATION, kSource, lines.success, AGENT_TEXT("Index verfify success"));
    return true;
}

void TraceInformation(int line, LPCWSTR format) { TraceMessage(TRACE_LEVEL_INFORMATION, kSource, line, format); }

// Everything after the file is read: header checks, key, digest and signature. The caller owns `file`.
BOOL VerifyIndexContents(const BYTE* file, LONGLONG fileSize) {
    if (fileSize < kIndexHeaderSize) return FALSE;
    DWORD bodyOffset = file[kBodyOffsetField] | (static_cast<DWORD>(file[kBodyOffsetField + 1]) << 8);
    int bodyLength = static_cast<int>(fileSize - static_cast<LONGLONG>(bodyOffset));
    TraceMessage(TRACE_LEVEL_INFORMATION, kSource, 404, AGENT_TEXT("index_sign_size = %d"), static_cast<int>(fileSize));
    TraceMessage(TRACE_LEVEL_INFORMATION, kSource, 405, AGENT_TEXT("index_file_size = %d"), bodyLength);
    if (bodyLength <= 0) return FALSE;
    TraceInformation(410, AGENT_TEXT("Use local key!"));
    if (memcmp(file + kSignerModulusOffset, BuiltInKeyTable + kKeyModulusOffset, kModulusSize) != 0) {
        TraceInformation(413, AGENT_TEXT("The key is different than the local key!"));
        return FALSE;
    }
    VerificationResources resources;
    BOOL verified = FALSE;
    if (AcquireBuiltInKey(0, kIndexFileLines, &resources)) {
        BYTE digest[kDigestSize] = {};
        ComputeSha256(file + bodyOffset, static_cast<ULONG>(bodyLength), digest);
        verified = VerifyPssSignature(resources.cngKey, digest, file + kSignatureOffset, kIndexFileLines) ? TRUE : FALSE;
    }
    ReleaseVerificationResources(&resources);
    return verified;
}

}  // namespace

BOOL KELMIndexFileVerification(LPCWSTR path) {
    TraceInformation(344, AGENT_TEXT("Start to verify file(WINCNG_VERIFY)!"));
    HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        TraceMessage(TRACE_LEVEL_INFORMATION, kSource, 356, AGENT_TEXT("Can't open %s!"), path);
        return FALSE;
    }
    TraceMessage(TRACE_LEVEL_INFORMATION, kSource, 360, AGENT_TEXT("%s opened successfully."), path);

    BOOL verified = FALSE;
    BYTE* contents = nullptr;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        TraceInformation(365, AGENT_TEXT("Can't get file size!"));
    } else if (size.QuadPart <= 0) {
        TraceInformation(371, AGENT_TEXT("filesize <= 0!"));
    } else if (size.QuadPart > kLargestIndexFile) {
        TraceInformation(376, AGENT_TEXT("filesize >= LONG_MAX!"));
    } else if ((contents = static_cast<BYTE*>(
                    HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(size.QuadPart)))) != nullptr) {
        DWORD read = 0;
        BOOL readOk = ReadFile(file, contents, static_cast<DWORD>(size.QuadPart), &read, nullptr);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        if (!readOk) {
            TraceMessage(TRACE_LEVEL_INFORMATION, kSource, 397, AGENT_TEXT("Can't read %s."), path);
        } else {
            verified = VerifyIndexContents(contents, size.QuadPart);
        }
    }
    if (contents != nullptr) HeapFree(GetProcessHeap(), 0, contents);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return verified;
}

BOOL KELMSigVerification(const BYTE* signature, DWORD signatureLength, const BYTE* digest, DWORD digestLength,
                         int keyIndex) {
    TraceInformation(609, AGENT_TEXT("Start to verify signature(WINCNG_VERIFY)!"));
    if (signature == nullptr || digest == nullptr || signatureLength != kSignatureSize ||
        digestLength != kDigestSize || keyIndex < 0 || keyIndex > 1) {
        return FALSE;
    }
    VerificationResources resources;
    BOOL verified = FALSE;
    if (AcquireBuiltInKey(keyIndex, kSignatureLines, &resources)) {
        verified = VerifyPssSignature(resources.cngKey, digest, signature, kSignatureLines) ? TRUE : FALSE;
    }
    ReleaseVerificationResources(&resources);
    return verified;
}
