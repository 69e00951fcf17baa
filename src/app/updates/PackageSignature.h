#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvorin {

// Whether `signatureBase64` is a valid Ed25519 signature of `bytes` by the key `publicKeyBase64` (32 bytes, base64).
// A key or signature that does not decode to the right length verifies nothing.
bool isPackageSignatureValid(std::span<const std::uint8_t> bytes, std::string_view signatureBase64,
                             std::string_view publicKeyBase64);

} // namespace halvorin
