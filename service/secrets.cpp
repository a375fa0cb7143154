/*
 * Generates random tokens, invite codes and version 4 UUIDs from OpenSSL's random bytes. Tokens
 * and codes are written in unpadded URL-safe base64. It also hashes secrets to lowercase hex
 * SHA-256 and decodes strictly padded standard base64. Invite codes come from 24 random bytes,
 * which is exactly the 32 characters is_invite_code accepts.
 */
#include "service/secrets.h"

// SHA256_Init and its kin are marked deprecated in favour of EVP, which is
// slower per call for a short input; they stay in the 3.x series.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>

namespace tamber::service {
namespace {

template <std::size_t N>
Result<std::array<unsigned char, N>> random_bytes() {
  std::array<unsigned char, N> bytes{};
  // RAND_bytes reports success only with 1; any other result becomes the error.
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) {
    return fail("random_unavailable");
  }
  return bytes;
}

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int standard_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out;
  // Four characters per three bytes, without padding. For example, 32 token bytes give ten full
  // groups of 40 characters plus 3 for the last 2 bytes, 43 in all.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
    out += kUrlAlphabet[v & 63];
  }
  // One leftover byte needs only 2 characters, and two need 3; no '=' is appended.
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += kUrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> new_token() {
  auto bytes = random_bytes<32>();
  if (!bytes) return fail(bytes.error());
  return base64url(bytes->data(), bytes->size());
}

Result<std::string> new_invite_code() {
  auto bytes = random_bytes<24>();
  if (!bytes) return fail(bytes.error());
  return base64url(bytes->data(), bytes->size());
}

Result<std::string> new_uuid() {
  auto bytes = random_bytes<16>();
  if (!bytes) return fail(bytes.error());
  auto& b = *bytes;
  // Forces the version nibble to 4 and the top variant bits to binary 10, as a random UUID
  // requires.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 36 characters plus snprintf's terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
                b[11], b[12], b[13], b[14], b[15]);
  return std::string(text, 36);
}

std::string_view secret_hash(std::string_view secret, SecretHash& out) {
  // Every poll hashes its token. The one-shot and EVP calls look the
  // algorithm up or allocate a context on each call, which costs about twice
  // the hashing itself; the plain SHA-256 calls do neither and run the same
  // code for the digest.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, secret.data(), secret.size());
  SHA256_Final(digest, &context);
  // Wipes the hashing state derived from the secret before the stack frame is reused.
  OPENSSL_cleanse(&context, sizeof context);
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  // The view points into out, so it is valid only while the caller's buffer lives.
  return {out.data(), out.size()};
}

std::string secret_hash(std::string_view secret) {
  SecretHash text;
  return std::string(secret_hash(secret, text));
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Accepts only padded input, whose length is a multiple of 4, and only the standard alphabet
  // with '+' and '/'.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts as padding only in the final group's last one or two positions. Anywhere else
      // standard_value rejects it.
      if (c == '=' && last && k >= 4 - static_cast<int>(padding)) {
        v[k] = 0;
        continue;
      }
      v[k] = standard_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Worked example "QQ==": padding 2, v = {16, 16, 0, 0}, first byte 64 ('A'), no further bytes;
    // v[1] & 15 is 0, so it is accepted. "QR==" is refused.
    unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (!(last && padding == 2)) out += static_cast<char>((n >> 8) & 0xFF);
    if (!(last && padding >= 1)) out += static_cast<char>(n & 0xFF);
    // Canonical padding only: the bits dropped by padding must be zero.
    if (last && padding == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (last && padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

bool is_invite_code(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    // Only the 64 URL-safe characters are allowed, so standard-alphabet '+', '/' or '=' fail.
    if (kUrlAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace tamber::service
