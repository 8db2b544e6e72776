// What the CryptoAPI sources share: strict DER decoding of public keys, and key containers as files in a
// user key store and a machine key store directory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>

#include "pal/winbase.h"

namespace pal::der {

// Points into the encoded bytes; nothing is copied.
struct PublicKeyInfo {
    const uint8_t* algorithmOid = nullptr;  // the object identifier's content octets
    size_t algorithmOidSize = 0;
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
// The dotted text of an object identifier that ReadSubjectPublicKeyInfo accepted, written without a terminator
// into `text` unless it is null; gives its length either way.
size_t ObjectIdText(const uint8_t* oid, size_t size, char* text);
// A well-formed sequence whose integers are not positive gives NTE_BAD_DATA.
HRESULT ReadRsaPublicKey(const uint8_t* data, size_t size, RsaPublicKey* key);

}  // namespace pal::der

struct stat;

namespace pal::keystore {

// Opens the container, or with `create` creates it; a null name is the calling user's default container.
// Gives ERROR_SUCCESS, or the documented code:
//   ERROR_FILE_NOT_FOUND   the store does not exist
//   NTE_BAD_KEYSET         the container does not exist
//   NTE_EXISTS             the container already exists (creation is atomic: of racing creators one wins)
//   NTE_BAD_KEYSET_PARAM   the name is empty, not valid UTF-16, or could name something outside the store
DWORD AcquireContainer(bool machine, const WCHAR* name, bool create);

// The effective user's account entry, as the account database gives it.
struct Account {
    bool found = false;
    std::string name;
    std::string home;
    uint64_t watchEpoch = 0;  // the change watch's epoch it is good for; 0 when its files' stamps vouch for it
};

// Change notices for files that lookups learn from. WatchPath, called before the file is read, watches it and
// the directories on its path and gives the epoch what is read is good for, or 0 when the path cannot be watched.
// CurrentEpoch gives the epoch now, 0 when nothing is watched; what was read at an epoch is unchanged while it is
// current.
uint64_t WatchPath(const std::string& path);
uint64_t CurrentEpoch();

// What one container lookup checks what was learnt before against: the user and the epoch, read at its start,
// and the group, read once when the lookup first needs it.
struct Lookup {
    uid_t user = 0;
    bool groupRead = false;
    gid_t group = 0;
    uint64_t epoch = 0;
};
Lookup BeginLookup();
gid_t LookupGroup(Lookup* lookup);

// Container lookups keep what they learn between calls: the account entry and the containers opened. Each is
// trusted while the change watch reports nothing about the files it came from, or where they are not watched,
// while one stat of each shows them unchanged.
Account EffectiveAccount(const Lookup& lookup);
// True when the container at `path` was opened before and is the same, unchanged file, for the same user and
// group; `byWatch` then tells whether the change watch vouches for that at the lookup's epoch, not a stat of the
// file, and `groupMayDecide` what was remembered with it.
bool ContainerUnchanged(const std::string& path, const Lookup& lookup, bool* byWatch, bool* groupMayDecide);
// `watchEpoch` is what WatchPath gave before opening, `opened` the status of the container just opened and
// `openedAfter` was read from CLOCK_REALTIME before opening; `groupMayDecide` tells whether another effective
// group could get another answer from opening it.
void RememberContainer(const std::string& path, const Lookup& lookup, uint64_t watchEpoch, const struct stat& opened,
                       const timespec& openedAfter, bool groupMayDecide);

// The container name as UTF-8 text for the call journal; "(default)" for a null name.
std::string DescribeName(const WCHAR* name);

}  // namespace pal::keystore
