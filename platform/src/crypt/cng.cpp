// CNG subset over OpenSSL's EVP: SHA-256 hash objects in the caller's block, RSA public keys, RSA-PSS checks.
#include <sched.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "handles.h"
#include "internal.h"
#include "mutex.h"
#include "pal/bcrypt.h"
#include "pal/host/openssl_pointers.h"

namespace {

using pal::errors::NtStatusFromOpenSsl;

enum class AlgorithmKind { Rsa, Sha256 };

struct Algorithm {
    AlgorithmKind kind;
};

// A provider holds only its kind, so every provider's handle names the one object of its kind.
Algorithm& AlgorithmOfKind(AlgorithmKind kind) {
    static Algorithm rsa{AlgorithmKind::Rsa};
    static Algorithm sha256{AlgorithmKind::Sha256};
    return kind == AlgorithmKind::Rsa ? rsa : sha256;
}

using pal::BignumPtr;
using pal::MdContextPtr;
using pal::ParamBuildPtr;
using pal::ParamsPtr;
using pal::PkeyContextPtr;
using pal::PkeyPtr;

// A public key as every handle imported from the same bytes shares it, with the verification contexts it has
// set up for PSS. Making a context and setting its padding, digests and salt length costs about an eighth of a
// verification; a context serves any number of verifications, one at a time, so finished ones wait here for the
// next. They wait in slots on lines of their own, and a thread looks first in the slot of the processor it runs
// on: threads verifying at once then each take and give back a context of their own, not one list's lock and
// line in turn. A context that failed a verification is not kept.
class SharedRsaKey {
public:
    explicit SharedRsaKey(PkeyPtr key) : key_(std::move(key)) {}
    ~SharedRsaKey() {
        for (Slot& slot : slots_) delete slot.idle.load(std::memory_order_relaxed);
    }
    SharedRsaKey(const SharedRsaKey&) = delete;
    SharedRsaKey& operator=(const SharedRsaKey&) = delete;

    struct Verifier {
        ULONG saltSize;
        PkeyContextPtr context;
    };

    // A context set up for PSS verification with this salt length, or null when libcrypto refuses one.
    std::unique_ptr<Verifier> TakeVerifier(ULONG saltSize) {
        const size_t first = PreferredSlot();
        for (size_t i = 0; i < kSlotsLookedAt; ++i) {
            Slot& slot = slots_[(first + i) % kSlots];
            if (slot.idle.load(std::memory_order_relaxed) == nullptr) continue;
            std::unique_ptr<Verifier> idle(slot.idle.exchange(nullptr, std::memory_order_acquire));
            if (idle == nullptr) continue;
            if (idle->saltSize == saltSize) return idle;
            Give(slot, std::move(idle));
        }
        PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
        // MGF1 uses the message hash, and the salt length must be exactly the one given, not recovered.
        if (context == nullptr || EVP_PKEY_verify_init(context.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), static_cast<int>(saltSize)) != 1) {
            return nullptr;
        }
        return std::unique_ptr<Verifier>(new Verifier{saltSize, std::move(context)});
    }

    // Bounded: beyond one context a slot, they are freed.
    void ReturnVerifier(std::unique_ptr<Verifier> verifier) {
        const size_t first = PreferredSlot();
        for (size_t i = 0; i < kSlotsLookedAt && verifier != nullptr; ++i) {
            Give(slots_[(first + i) % kSlots], std::move(verifier));
        }
    }

private:
    static constexpr size_t kSlots = 64;
    // A thread that finds its own slot taken tries a few next to it, not all of them.
    static constexpr size_t kSlotsLookedAt = 4;

    struct alignas(64) Slot {
        std::atomic<Verifier*> idle{nullptr};
    };

    static size_t PreferredSlot() {
        int processor = sched_getcpu();
        return processor < 0 ? 0 : static_cast<size_t>(processor) % kSlots;
    }

    // Leaves `verifier` in `slot` if the slot is empty; else it stays with the caller.
    static void Give(Slot& slot, std::unique_ptr<Verifier>&& verifier) {
        Verifier* empty = nullptr;
        if (slot.idle.compare_exchange_strong(empty, verifier.get(), std::memory_order_release,
                                              std::memory_order_relaxed)) {
            verifier.release();
        }
    }

    const PkeyPtr key_;
    Slot slots_[kSlots];
};

// A handle's key: one that the cache holds, which lives as long as the process, or one of its own.
struct RsaKey {
    SharedRsaKey* shared = nullptr;
    std::unique_ptr<SharedRsaKey> own;
    ULONG bitLength = 0;
    ULONG modulusSize = 0;
};

// The hash object, at the start of the caller's block; copied in and out, as the block need not be aligned.
struct HashObject {
    uint32_t magic;
    uint32_t finished;  // a finished hash only awaits its destruction
    EVP_MD_CTX* context;
};
constexpr uint32_t kHashMagic = 0x48534832;  // "2HSH"
constexpr ULONG kSha256Size = 32;
// The largest key the RSA algorithm provider handles.
constexpr ULONG kMaxModulusBits = 16384;

using Algorithms = pal::Handles<Algorithm, pal::HandleKind::CngAlgorithm>;
using Keys = pal::Handles<RsaKey, pal::HandleKind::CngKey>;

// A hash handle names the caller's block that holds its hash object. The handle is not the block's address, so
// a destroyed hash's handle stays invalid when a new hash is made in the same block.
struct HashBlock {
    PUCHAR block;
};
using Hashes = pal::Handles<HashBlock, pal::HandleKind::CngHash>;

template <typename Body>
NTSTATUS Guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
}

// Compared as it goes, without measuring `text` first.
bool Same(LPCWSTR text, std::u16string_view expected) {
    if (text == nullptr) return false;
    for (char16_t unit : expected) {
        if (*text++ != unit) return false;
    }
    return *text == 0;
}

// Identifiers are ASCII; anything else shows as '?' in the journal.
std::string JournalText(LPCWSTR text) {
    if (text == nullptr) return "(null)";
    std::string narrow;
    for (; *text != 0; ++text) narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    return narrow;
}

NTSTATUS OpenAlgorithm(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId, LPCWSTR implementation, ULONG flags) {
    if (algorithm == nullptr || algorithmId == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
    AlgorithmKind kind;
    if (Same(algorithmId, BCRYPT_RSA_ALGORITHM)) {
        kind = AlgorithmKind::Rsa;
    } else if (Same(algorithmId, BCRYPT_SHA256_ALGORITHM)) {
        kind = AlgorithmKind::Sha256;
    } else {
        return STATUS_NOT_FOUND;
    }
    // The primitive provider is the default implementation of both algorithms, and the only one.
    if (implementation != nullptr && !Same(implementation, MS_PRIMITIVE_PROVIDER)) return STATUS_NOT_FOUND;
    uintptr_t handle = Algorithms::InsertLasting(AlgorithmOfKind(kind));
    if (handle == 0) return STATUS_NO_MEMORY;
    *algorithm = reinterpret_cast<BCRYPT_ALG_HANDLE>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS GetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG outputSize, ULONG* resultSize,
                     ULONG flags) {
    if (property == nullptr || resultSize == nullptr || flags != 0) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Algorithm> algorithm = Algorithms::Find(reinterpret_cast<uintptr_t>(object));
    if (algorithm == nullptr) return STATUS_INVALID_HANDLE;
    DWORD value;
    if (algorithm->kind == AlgorithmKind::Sha256 && Same(property, BCRYPT_OBJECT_LENGTH)) {
        value = sizeof(HashObject);
    } else if (algorithm->kind == AlgorithmKind::Sha256 && Same(property, BCRYPT_HASH_LENGTH)) {
        value = kSha256Size;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    *resultSize = sizeof value;
    if (output == nullptr) return STATUS_SUCCESS;
    if (outputSize < sizeof value) return STATUS_BUFFER_TOO_SMALL;
    memcpy(output, &value, sizeof value);
    return STATUS_SUCCESS;
}

NTSTATUS CreateHash(BCRYPT_ALG_HANDLE algorithmHandle, BCRYPT_HASH_HANDLE* hash, PUCHAR block, ULONG blockSize,
                    PUCHAR secret, ULONG secretSize, ULONG flags) {
    std::shared_ptr<Algorithm> algorithm = Algorithms::Find(reinterpret_cast<uintptr_t>(algorithmHandle));
    if (algorithm == nullptr) return STATUS_INVALID_HANDLE;
    if (algorithm->kind != AlgorithmKind::Sha256) return STATUS_NOT_SUPPORTED;
    // Plain hashing only: no secret, and the object always lives in the caller's block.
    if (hash == nullptr || secret != nullptr || secretSize != 0 || flags != 0 || block == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (blockSize < sizeof(HashObject)) return STATUS_BUFFER_TOO_SMALL;

    MdContextPtr context(EVP_MD_CTX_new());
    if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return NtStatusFromOpenSsl(STATUS_INTERNAL_ERROR);
    }
    uintptr_t handle = Hashes::Insert(std::make_shared<HashBlock>(HashBlock{block}));
    if (handle == 0) return STATUS_NO_MEMORY;
    HashObject object{kHashMagic, 0, context.release()};
    memcpy(block, &object, sizeof object);
    *hash = reinterpret_cast<BCRYPT_HASH_HANDLE>(handle);
    return STATUS_SUCCESS;
}

// The block and hash object of a live, unfinished hash handle.
NTSTATUS LiveHash(BCRYPT_HASH_HANDLE hash, PUCHAR* block, HashObject* object) {
    std::shared_ptr<HashBlock> live = Hashes::Find(reinterpret_cast<uintptr_t>(hash));
    if (live == nullptr) return STATUS_INVALID_HANDLE;
    *block = live->block;
    memcpy(object, *block, sizeof *object);
    if (object->magic != kHashMagic || object->finished != 0) return STATUS_INVALID_HANDLE;
    return STATUS_SUCCESS;
}

NTSTATUS HashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG inputSize, ULONG flags) {
    PUCHAR block;
    HashObject object;
    NTSTATUS live = LiveHash(hash, &block, &object);
    if (live != STATUS_SUCCESS) return live;
    if ((input == nullptr && inputSize != 0) || flags != 0) return STATUS_INVALID_PARAMETER;
    if (inputSize != 0 && EVP_DigestUpdate(object.context, input, inputSize) != 1) {
        return NtStatusFromOpenSsl(STATUS_INTERNAL_ERROR);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG outputSize, ULONG flags) {
    PUCHAR block;
    HashObject object;
    NTSTATUS live = LiveHash(hash, &block, &object);
    if (live != STATUS_SUCCESS) return live;
    if (output == nullptr || outputSize != kSha256Size || flags != 0) return STATUS_INVALID_PARAMETER;
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(object.context, output, &written) != 1) return NtStatusFromOpenSsl(STATUS_INTERNAL_ERROR);
    object.finished = 1;
    memcpy(block, &object, sizeof object);
    return STATUS_SUCCESS;
}

NTSTATUS DestroyHash(BCRYPT_HASH_HANDLE hash) {
    std::shared_ptr<HashBlock> live = Hashes::Remove(reinterpret_cast<uintptr_t>(hash));
    if (live == nullptr) return STATUS_INVALID_HANDLE;
    HashObject object;
    memcpy(&object, live->block, sizeof object);
    EVP_MD_CTX_free(object.context);
    // The block goes back to the caller holding nothing that points into OpenSSL.
    memset(live->block, 0, sizeof object);
    return STATUS_SUCCESS;
}

uint32_t ReadLittleEndian32(const UCHAR* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

PkeyPtr BuildRsaPublicKey(const UCHAR* exponent, ULONG exponentSize, const UCHAR* modulus, ULONG modulusSize) {
    BignumPtr n(BN_bin2bn(modulus, static_cast<int>(modulusSize), nullptr));
    BignumPtr e(BN_bin2bn(exponent, static_cast<int>(exponentSize), nullptr));
    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    if (n == nullptr || e == nullptr || build == nullptr ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return nullptr;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (params == nullptr || context == nullptr || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return PkeyPtr(key);
}

// Public keys already built, by their bytes. A key's first verification also computes its Montgomery form,
// which costs as much as the verification itself; callers that import the same public key for every check
// share one immutable key instead. Never destroyed, and bounded: keys beyond the bound are built anew, each
// with verification contexts of its own. An entry is complete before the count that shows it is raised, and
// never changes after, so looking one up takes no lock: threads that import at once only read lines here.
struct CachedPublicKey {
    std::string exponent;
    std::string modulus;
    SharedRsaKey* key;
};
constexpr size_t kPublicKeyCacheSize = 16;
struct PublicKeyCache {
    pal::Mutex adding;
    std::atomic<size_t> count{0};
    CachedPublicKey* entries[kPublicKeyCacheSize] = {};
};

bool SameBytes(const std::string& held, const UCHAR* bytes, ULONG size) {
    return held.size() == size && memcmp(held.data(), bytes, size) == 0;
}

SharedRsaKey* FindCachedKey(const PublicKeyCache& cache, size_t count, const UCHAR* exponent, ULONG exponentSize,
                            const UCHAR* modulus, ULONG modulusSize) {
    for (size_t i = 0; i < count; ++i) {
        const CachedPublicKey& entry = *cache.entries[i];
        if (SameBytes(entry.modulus, modulus, modulusSize) && SameBytes(entry.exponent, exponent, exponentSize)) {
            return entry.key;
        }
    }
    return nullptr;
}

// Fills `key` with the cache's key for these bytes, or with one of its own; false when none can be built.
bool RsaPublicKeyFromBytes(const UCHAR* exponent, ULONG exponentSize, const UCHAR* modulus, ULONG modulusSize,
                           RsaKey* key) {
    static PublicKeyCache* cache = new PublicKeyCache;
    key->shared = FindCachedKey(*cache, cache->count.load(std::memory_order_acquire), exponent, exponentSize, modulus,
                                modulusSize);
    if (key->shared != nullptr) return true;
    PkeyPtr built = BuildRsaPublicKey(exponent, exponentSize, modulus, modulusSize);
    if (built == nullptr) return false;
    auto made = std::make_unique<SharedRsaKey>(std::move(built));
    pal::MutexLock lock(cache->adding);
    size_t count = cache->count.load(std::memory_order_relaxed);
    key->shared = FindCachedKey(*cache, count, exponent, exponentSize, modulus, modulusSize);
    if (key->shared != nullptr) return true;
    if (count == kPublicKeyCacheSize) {
        key->own = std::move(made);
        key->shared = key->own.get();
        return true;
    }
    cache->entries[count] = new CachedPublicKey{std::string(reinterpret_cast<const char*>(exponent), exponentSize),
                                                std::string(reinterpret_cast<const char*>(modulus), modulusSize),
                                                made.release()};
    cache->count.store(count + 1, std::memory_order_release);
    key->shared = cache->entries[count]->key;
    return true;
}

NTSTATUS ImportKeyPair(BCRYPT_ALG_HANDLE algorithmHandle, BCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                       BCRYPT_KEY_HANDLE* key, PUCHAR input, ULONG inputSize, ULONG flags) {
    std::shared_ptr<Algorithm> algorithm = Algorithms::Find(reinterpret_cast<uintptr_t>(algorithmHandle));
    if (algorithm == nullptr) return STATUS_INVALID_HANDLE;
    if (algorithm->kind != AlgorithmKind::Rsa) return STATUS_NOT_SUPPORTED;
    if (blobType == nullptr || key == nullptr || input == nullptr || importKey != nullptr || flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!Same(blobType, BCRYPT_RSAPUBLIC_BLOB)) return STATUS_NOT_SUPPORTED;

    // BCRYPT_RSAKEY_BLOB, then the exponent and the modulus, both big-endian; the prime sizes belong to
    // private blobs only.
    if (inputSize < sizeof(BCRYPT_RSAKEY_BLOB)) return STATUS_INVALID_PARAMETER;
    uint32_t magic = ReadLittleEndian32(input);
    uint32_t bitLength = ReadLittleEndian32(input + 4);
    uint32_t exponentSize = ReadLittleEndian32(input + 8);
    uint32_t modulusSize = ReadLittleEndian32(input + 12);
    uint64_t expectedSize = uint64_t{sizeof(BCRYPT_RSAKEY_BLOB)} + exponentSize + modulusSize;
    if (magic != BCRYPT_RSAPUBLIC_MAGIC || bitLength == 0 || bitLength > kMaxModulusBits || exponentSize == 0 ||
        exponentSize > sizeof(uint64_t) || modulusSize != (bitLength + 7) / 8 || expectedSize != inputSize) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* exponent = input + sizeof(BCRYPT_RSAKEY_BLOB);
    const UCHAR* modulus = exponent + exponentSize;
    uint32_t topBits = 0;
    for (UCHAR top = modulus[0]; top != 0; top >>= 1) ++topBits;
    if ((modulusSize - 1) * 8 + topBits != bitLength) return STATUS_INVALID_PARAMETER;

    auto object = std::make_shared<RsaKey>();
    if (!RsaPublicKeyFromBytes(exponent, exponentSize, modulus, modulusSize, object.get())) {
        return NtStatusFromOpenSsl(STATUS_INVALID_PARAMETER);
    }
    object->bitLength = bitLength;
    object->modulusSize = modulusSize;
    uintptr_t handle = Keys::Insert(std::move(object));
    if (handle == 0) return STATUS_NO_MEMORY;
    *key = reinterpret_cast<BCRYPT_KEY_HANDLE>(handle);
    return STATUS_SUCCESS;
}

NTSTATUS VerifySignature(BCRYPT_KEY_HANDLE keyHandle, const void* paddingInfo, PUCHAR hash, ULONG hashSize,
                         PUCHAR signature, ULONG signatureSize, ULONG flags) {
    std::shared_ptr<RsaKey> key = Keys::Find(reinterpret_cast<uintptr_t>(keyHandle));
    if (key == nullptr) return STATUS_INVALID_HANDLE;
    if (flags != BCRYPT_PAD_PSS || paddingInfo == nullptr || hash == nullptr || signature == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    BCRYPT_PSS_PADDING_INFO pss;
    memcpy(&pss, paddingInfo, sizeof pss);
    if (pss.pszAlgId == nullptr) return STATUS_INVALID_PARAMETER;
    if (!Same(pss.pszAlgId, BCRYPT_SHA256_ALGORITHM)) return STATUS_NOT_SUPPORTED;
    // The encoded message holds the digest, the salt and two more bytes within the modulus's bits.
    ULONG encodedSize = (key->bitLength - 1 + 7) / 8;
    if (hashSize != kSha256Size || signatureSize != key->modulusSize || encodedSize < kSha256Size + 2 ||
        pss.cbSalt > encodedSize - kSha256Size - 2) {
        return STATUS_INVALID_PARAMETER;
    }

    std::unique_ptr<SharedRsaKey::Verifier> verifier = key->shared->TakeVerifier(pss.cbSalt);
    if (verifier == nullptr) return NtStatusFromOpenSsl(STATUS_INTERNAL_ERROR);
    if (EVP_PKEY_verify(verifier->context.get(), signature, signatureSize, hash, hashSize) != 1) {
        return NtStatusFromOpenSsl(STATUS_INVALID_SIGNATURE);
    }
    key->shared->ReturnVerifier(std::move(verifier));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptOpenAlgorithmProvider", &fault, "%s %s 0x%x", JournalText(pszAlgId).c_str(),
                      JournalText(pszImplementation).c_str(), dwFlags)) {
        return static_cast<NTSTATUS>(fault);
    }
    return Guarded([&] { return OpenAlgorithm(phAlgorithm, pszAlgId, pszImplementation, dwFlags); });
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptCloseAlgorithmProvider", &fault, "%p 0x%x", hAlgorithm, dwFlags)) {
        return static_cast<NTSTATUS>(fault);
    }
    if (dwFlags != 0) return STATUS_INVALID_PARAMETER;
    if (Algorithms::Remove(reinterpret_cast<uintptr_t>(hAlgorithm)) == nullptr) return STATUS_INVALID_HANDLE;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                                  ULONG* pcbResult, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptGetProperty", &fault, "%p %s %u", hObject, JournalText(pszProperty).c_str(),
                      cbOutput)) {
        return static_cast<NTSTATUS>(fault);
    }
    return Guarded([&] { return GetProperty(hObject, pszProperty, pbOutput, cbOutput, pcbResult, dwFlags); });
}

NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
                                 ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptCreateHash", &fault, "%p %p %u", hAlgorithm, static_cast<void*>(pbHashObject),
                      cbHashObject)) {
        return static_cast<NTSTATUS>(fault);
    }
    return Guarded(
        [&] { return CreateHash(hAlgorithm, phHash, pbHashObject, cbHashObject, pbSecret, cbSecret, dwFlags); });
}

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptHashData", &fault, "%p %u", hHash, cbInput)) return static_cast<NTSTATUS>(fault);
    return HashData(hHash, pbInput, cbInput, dwFlags);
}

NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptFinishHash", &fault, "%p %u", hHash, cbOutput)) return static_cast<NTSTATUS>(fault);
    return FinishHash(hHash, pbOutput, cbOutput, dwFlags);
}

NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptDestroyHash", &fault, "%p", hHash)) return static_cast<NTSTATUS>(fault);
    return DestroyHash(hHash);
}

NTSTATUS WINAPI BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                                    BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptImportKeyPair", &fault, "%p %s %u", hAlgorithm, JournalText(pszBlobType).c_str(),
                      cbInput)) {
        return static_cast<NTSTATUS>(fault);
    }
    return Guarded(
        [&] { return ImportKeyPair(hAlgorithm, hImportKey, pszBlobType, phKey, pbInput, cbInput, dwFlags); });
}

NTSTATUS WINAPI BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
                                      PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptVerifySignature", &fault, "%p %u %u 0x%x", hKey, cbHash, cbSignature, dwFlags)) {
        return static_cast<NTSTATUS>(fault);
    }
    return Guarded(
        [&] { return VerifySignature(hKey, pPaddingInfo, pbHash, cbHash, pbSignature, cbSignature, dwFlags); });
}

NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey) {
    uint32_t fault;
    if (PAL_CALL_GATE("BCryptDestroyKey", &fault, "%p", hKey)) return static_cast<NTSTATUS>(fault);
    if (Keys::Remove(reinterpret_cast<uintptr_t>(hKey)) == nullptr) return STATUS_INVALID_HANDLE;
    return STATUS_SUCCESS;
}
