/*
 * Verifies a detached Ed25519 signature over a package's bytes with libsodium, after decoding the
 * base64 key and signature.
 */
#include "updates/PackageSignature.h"

#include "core/Base64.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace halvorin {

bool isPackageSignatureValid(std::span<const std::uint8_t> bytes, std::string_view signatureBase64,
                             std::string_view publicKeyBase64) {
    static std::once_flag once;
    static bool ready = false;
    // call_once runs sodium_init only once, even across threads; if it fails, every later call
    // returns false.
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    if (!ready) {
        return false;
    }
    const auto key = base64Decoded(publicKeyBase64);
    const auto signature = base64Decoded(signatureBase64);
    // The key must decode to exactly 32 bytes and the signature to 64, or nothing is verified.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !signature || signature->size() != crypto_sign_BYTES) {
        return false;
    }
    return crypto_sign_verify_detached(signature->data(), bytes.data(), bytes.size(), key->data()) == 0;
}

} // namespace halvorin
