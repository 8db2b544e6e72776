// What the CryptoAPI sources share: strict DER decoding of public keys, and key containers as files in a
// user key store and a machine key store directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "pal/winbase.h"

namespace pal::der {

// Points into the encoded bytes; nothing is copied except the object identifier's dotted text.
struct PublicKeyInfo {
    std::string algorithmOid;
    const uint8_t* parameters = nullptr;  // the whole encoded parameters element, or null when absent
    size_t parametersSize = 0;
    const uint8_t* publicKey = nullptr;  // the bit string's bytes, without the unused-bits count
    size_t publicKeySize = 0;
    unsigned unusedBits = 0;
};

// Magnitudes, most significant byte first, without a sign byte; both are positive.
struct RsaPublicKey {
    const uint8_t* modulus = nullptr;
    size_t modulusSize = 0;
    const uint8_t* exponent = nullptr;
    size_t exponentSize = 0;
};

// Results are S_OK or a CRYPT_E_ASN1_* code: BER forms that DER forbids (indefinite or non-minimal lengths,
// non-minimal integers, set padding bits) give CRYPT_E_ASN1_RULE, bytes after the structure CRYPT_E_ASN1_NOEOD.
HRESULT ReadSubjectPublicKeyInfo(const uint8_t* data, size_t size, PublicKeyInfo* info);
// A well-formed sequence whose integers are not positive gives NTE_BAD_DATA.
HRESULT ReadRsaPublicKey(const uint8_t* data, size_t size, RsaPublicKey* key);

}  // namespace pal::der

struct stat;

namespace pal::keystore {

// Opens the container, or with `create` creates it; a null name is the calling user's default container.
// Gives ERROR_SUCCESS and the container's path, or the documented code:
//   ERROR_FILE_NOT_FOUND   the store does not exist
//   NTE_BAD_KEYSET         the container does not exist
//   NTE_EXISTS             the container already exists (creation is atomic: of racing creators one wins)
//   NTE_BAD_KEYSET_PARAM   the name is empty, not valid UTF-16, or could name something outside the store
DWORD AcquireContainer(bool machine, const WCHAR* name, bool create, std::string* path);

// The effective user's account entry, as the account database gives it.
struct Account {
    bool found = false;
    std::string name;
    std::string home;
};

// Container lookups keep what they learn between calls and revalidate it by the files it came from:
// the account entry by the account database's files, an opened container by its own file.
Account EffectiveAccount();
// True when the container at `path` was opened before and is the same, unchanged file, for the same user.
bool ContainerUnchanged(const std::string& path);
// `opened` is the status of the container just opened; `openedAfter` was read from CLOCK_REALTIME before opening.
void RememberContainer(const std::string& path, const struct stat& opened, const timespec& openedAfter);

// The container name as UTF-8 text for the call journal; "(default)" for a null name.
std::string DescribeName(const WCHAR* name);

}  // namespace pal::keystore
