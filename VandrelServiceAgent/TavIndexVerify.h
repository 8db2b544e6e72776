// Signature verification internals that the module's own tests reach: the key table and the key conversion.
#pragma once

#include "Win32Api.h"

constexpr DWORD kKeyEntrySize = 294;
extern const BYTE BuiltInKeyTable[2 * kKeyEntrySize];

// Size of the CNG RSA public blob for a CryptoAPI PUBLICKEYBLOB; 0 when the size does not fit 32 bits.
DWORD CngRsaPublicBlobSize(const BYTE* capiBlob);
// Writes that blob into `blob`, which holds CngRsaPublicBlobSize bytes.
void FillCngRsaPublicBlob(const BYTE* capiBlob, BYTE* blob, DWORD blobSize);

// Converts a CryptoAPI PUBLICKEYBLOB into a CNG RSA public key; callers test only the sign of the result.
HRESULT ImportCapiRsaPublicKey(BCRYPT_ALG_HANDLE algorithm, const BYTE* capiBlob, BCRYPT_KEY_HANDLE* key);

// The SHA-256 digest of `data` into `digest` (32 bytes); all zero when a step fails.
void ComputeSha256(const BYTE* data, ULONG size, BYTE* digest);
