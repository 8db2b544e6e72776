// libcrypto's set-up for the CryptoAPI and CNG: done once, when the platform loads.
#include <openssl/crypto.h>

namespace {

// Without its exit-time cleanup: at process exit libcrypto would free its locks and tables while the host's
// other threads may still be inside a verification, where Windows stops those threads before anything is torn
// down. The process's end releases it all anyway.
const int libcryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace
