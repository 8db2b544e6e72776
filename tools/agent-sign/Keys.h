// The signer's keys: read from PEM or DER, with a passphrase when encrypted, and checked for the shape the module
// verifies with; signing and verifying with them.
#pragma once

#include <string>

#include "Files.h"

// --passin as openssl reads it: pass:TEXT, env:VARIABLE, file:PATH or fd:NUMBER, the last two up to the first
// line end. Every key loaded afterwards is decrypted with it.
bool ReadPassphrase(const std::string& source);

// Loads the key in `path`, RSA-2048 with exponent 65537; with `needPrivate`, a public key alone is refused.
// Null, with the reason reported, when it cannot.
pal::PkeyPtr LoadKey(const std::string& path, bool needPrivate);

bool SignDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestBytes],
                unsigned char (&signature)[kSignatureBytes]);
bool ModulusOf(EVP_PKEY* key, unsigned char (&modulus)[kModulusBytes]);
// Whether `signature` (kSignatureBytes) is the key's over `digest`; reports nothing.
bool VerifyDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestBytes], const unsigned char* signature);
