/*
 * Wraps OpenSSL for hashing, HMAC and randomness, and adds hex coding and comparison of secrets.
 * Digest and HMAC failures end in broken(), which aborts, while randomness and hex parsing return
 * their errors. A hasher owns one context, and both its constructor and finish() leave that
 * context ready for a new message; the one-shot sha256() depends on this to reuse one hasher per
 * thread.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace korvexa::crypto {
namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "korvexa: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once: an implicit fetch on every init costs a provider lookup.
const EVP_MD* sha256_md() {
  // Initialisation of a local static is thread-safe, and the fetched object is kept until the
  // process ends, so callers must not free it.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) broken("SHA-256 fetch");
    return m;
  }();
  return md;
}

void init(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) broken("SHA-256 init");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) broken("digest context");
  init(ctx_);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

// The moved-from hasher holds null: it may be destroyed or assigned to, but not fed or finished.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Swapping leaves the old context with `other`, whose destructor frees it, and makes self-move
  // harmless.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) broken("SHA-256 update");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size()) broken("SHA-256 final");
  // A finalised context takes no more data until it is initialised again.
  init(ctx_);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // One context per thread, so hashing many chunks does not allocate each time.
  thread_local Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

Sha256Digest sha256(std::string_view data) {
  return sha256(as_bytes(data));
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  static const std::uint8_t empty = 0;
  // OpenSSL reads a null key pointer as "no key given"; an empty key is a key.
  const std::uint8_t* k = key.empty() ? &empty : key.data();
  const std::uint8_t* d = data.empty() ? &empty : data.data();
  // HMAC takes the key length as an int, so a longer key would be changed by the cast below.
  if (key.size() > INT_MAX) broken("HMAC key length");
  Sha256Digest out;
  unsigned int len = 0;
  if (HMAC(sha256_md(), k, static_cast<int>(key.size()), d, data.size(), out.data(), &len) ==
          nullptr ||
      len != out.size())
    broken("HMAC-SHA256");
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(as_bytes(key), as_bytes(data));
}

Result<> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so larger requests are filled in several rounds. If a later
    // round fails, the front of the buffer is already overwritten.
    std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return fail("random-unavailable");
    out = out.subspan(n);
  }
  return {};
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  KX_TRY(fill_random(out));
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 0xA3 splits into 10 and 3, giving "a3".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

Result<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return fail("hex: odd length");
  // Returns int so that -1 stays distinct from the digits 0 to 15.
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("hex: invalid character");
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty span may carry a null pointer, which is kept away from the comparison.
  if (a.empty()) return true;
  // Goes through all the bytes, where memcmp may stop at the first difference and so reveal how
  // long the matching prefix is.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace korvexa::crypto
