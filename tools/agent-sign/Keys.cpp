// The signer's keys.
#include "Keys.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/ui.h>

namespace {

constexpr int kKeyBits = 2048;
constexpr unsigned long kKeyExponent = 65537;
constexpr size_t kMaxKeyFileBytes = 1 << 20;

using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, pal::OpenSslDeleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// The passphrase from --passin, when given.
std::string passphrase;
bool passphraseGiven = false;

// Decodes PEM or DER; `selection` says whether a key pair or a public key is wanted. With `askPassphrase`, an
// encrypted private key asks for its passphrase on the terminal.
pal::PkeyPtr Decode(const std::vector<unsigned char>& data, int selection, bool askPassphrase) {
    EVP_PKEY* key = nullptr;
    DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&key, nullptr, nullptr, nullptr, selection, nullptr, nullptr));
    if (decoder == nullptr) return nullptr;
    if (askPassphrase && passphraseGiven) {
        OSSL_DECODER_CTX_set_passphrase(decoder.get(), reinterpret_cast<const unsigned char*>(passphrase.data()),
                                        passphrase.size());
    } else if (askPassphrase) {
        OSSL_DECODER_CTX_set_passphrase_ui(decoder.get(), UI_get_default_method(), nullptr);
    }
    const unsigned char* input = data.data();
    size_t length = data.size();
    if (!OSSL_DECODER_from_data(decoder.get(), &input, &length)) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return pal::PkeyPtr(key);
}

// A key the module can use: RSA (rsaEncryption, not RSA-PSS), 2048 bits, exponent 65537.
bool CheckKeyShape(EVP_PKEY* key, const std::string& path) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        const char* type = EVP_PKEY_get0_type_name(key);
        Complain("key '%s': is not an RSA key (type %s); the module needs RSA-2048 with exponent 65537", path.c_str(),
                 type != nullptr ? type : "unknown");
        return false;
    }
    int bits = EVP_PKEY_get_bits(key);
    if (bits != kKeyBits) {
        Complain("key '%s': is a %d-bit RSA key; the module needs RSA-2048", path.c_str(), bits);
        return false;
    }
    BIGNUM* exponent = nullptr;
    if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent)) {
        Complain("key '%s': cannot read the public exponent%s", path.c_str(), OpenSslReason().c_str());
        return false;
    }
    pal::BignumPtr owned(exponent);
    if (!BN_is_word(exponent, kKeyExponent)) {
        char* text = BN_bn2dec(exponent);
        Complain("key '%s': has public exponent %s; the module needs 65537", path.c_str(),
                 text != nullptr ? text : "other than 65537");
        OPENSSL_free(text);
        return false;
    }
    return true;
}

}  // namespace

bool ReadPassphrase(const std::string& source) {
    // "stdin" is openssl's word for the first line of standard input, which fd:0 reads.
    size_t colon = source == "stdin" ? 2 : source.find(':');
    std::string kind = source == "stdin" ? "fd" : source.substr(0, colon);
    std::string rest = source == "stdin" ? "0" : colon == std::string::npos ? std::string() : source.substr(colon + 1);
    if (colon == std::string::npos || (kind != "pass" && kind != "env" && kind != "file" && kind != "fd")) {
        Complain("--passin '%s': give pass:TEXT, env:VARIABLE, file:PATH, fd:NUMBER or stdin", source.c_str());
        return false;
    }
    passphraseGiven = true;
    if (kind == "pass") {
        passphrase = rest;
        return true;
    }
    if (kind == "env") {
        const char* value = getenv(rest.c_str());
        if (value == nullptr) {
            Complain("--passin env:%s: the variable is not set", rest.c_str());
            return false;
        }
        passphrase = value;
        return true;
    }
    pal::Descriptor owned;
    int fd = -1;
    if (kind == "file") {
        if (!OpenForReading(rest, "passphrase file", &owned)) return false;
        fd = owned.Get();
    } else {
        char* end = nullptr;
        long number = strtol(rest.c_str(), &end, 10);
        if (rest.empty() || *end != '\0' || number < 0 || number > INT_MAX ||
            fcntl(static_cast<int>(number), F_GETFD) < 0) {
            Complain("--passin fd:%s: not an open file descriptor", rest.c_str());
            return false;
        }
        fd = static_cast<int>(number);
    }
    // One byte at a time, so that nothing past the line is taken from a descriptor shared with others.
    passphrase.clear();
    char byte;
    for (;;) {
        ssize_t got = ReadSome(fd, &byte, 1, source, "passphrase");
        if (got < 0) return false;
        if (got == 0 || byte == '\n') break;
        passphrase += byte;
    }
    if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
    return true;
}

pal::PkeyPtr LoadKey(const std::string& path, bool needPrivate) {
    std::vector<unsigned char> data;
    bool tooLong = false;
    if (!ReadSmallFile(path, "key", kMaxKeyFileBytes, &data, &tooLong)) return nullptr;
    if (tooLong) {
        Complain("key '%s': too large for a key file", path.c_str());
        return nullptr;
    }
    pal::PkeyPtr key = Decode(data, EVP_PKEY_KEYPAIR, true);
    if (key == nullptr) {
        std::string reason = OpenSslReason();
        pal::PkeyPtr publicKey = Decode(data, EVP_PKEY_PUBLIC_KEY, false);
        ERR_clear_error();
        if (publicKey != nullptr && needPrivate) {
            Complain("key '%s': is a public key; signing needs the private key", path.c_str());
            return nullptr;
        }
        if (publicKey == nullptr) {
            Complain("key '%s': not a key in PEM or DER, or a wrong passphrase%s", path.c_str(), reason.c_str());
            return nullptr;
        }
        key = std::move(publicKey);
    }
    if (!CheckKeyShape(key.get(), path)) return nullptr;
    return key;
}

bool SignDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestBytes],
                unsigned char (&signature)[kSignatureBytes]) {
    bool signedOk = signing::SignDigestPss(key, digest, signature, sizeof signature);
    if (!signedOk) Complain("signing failed%s", OpenSslReason().c_str());
    return signedOk;
}

bool ModulusOf(EVP_PKEY* key, unsigned char (&modulus)[kModulusBytes]) {
    if (!signing::RsaModulus(key, modulus, sizeof modulus)) {
        Complain("cannot read the key's modulus%s", OpenSslReason().c_str());
        return false;
    }
    return true;
}

bool VerifyDigest(EVP_PKEY* key, const unsigned char (&digest)[kDigestBytes], const unsigned char* signature) {
    pal::PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool verified = context != nullptr && EVP_PKEY_verify_init(context.get()) > 0 &&
                    signing::SetPssParameters(context.get()) &&
                    EVP_PKEY_verify(context.get(), signature, kSignatureBytes, digest, kDigestBytes) == 1;
    ERR_clear_error();
    return verified;
}
