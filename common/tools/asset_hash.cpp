/*
 * Computes policy hash sources on the build side. Line ends are normalised first, then SHA-256 is
 * applied, and the Base64 result is wrapped as 'sha256-...'. A digest failure throws
 * std::runtime_error.
 */
#include "asset_hash.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace tamber::tools {

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // A CR LF pair yields a single LF by skipping the LF after the CR.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string hash_source(std::string_view text) {
  const std::string normalized = normalize_newlines(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(normalized.data(), normalized.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // Base64 of 32 bytes is 44 characters; EVP_EncodeBlock adds a NUL.
  unsigned char encoded[64];
  const int encoded_length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(encoded_length)) +
         "'";
}

}  // namespace tamber::tools
