/*
 * Implements P-256 point decoding, signature checking and signing on top of libgcrypt. Byte
 * strings are checked for length and range here before they become libgcrypt numbers, and results
 * go back out as fixed-width big-endian bytes. A signing key is built from a scalar, which also
 * derives its public point, and can then sign any number of digests. Libgcrypt has to be
 * initialised before its first use, so the entry points that may come first do that themselves.
 * Small owning wrappers release the numbers and expressions on every return path.
 */
#include "identity/p256.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/secret_bytes.hpp"

namespace korvexa::p256 {

namespace {

constexpr const char* kCurve = "NIST P-256";

// SEC 2 §2.4.2: the field prime p, the order n and the constant b of P-256
// (a = p - 3).
constexpr std::array<std::uint8_t, 32> kP = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Exclusive upper bound in valid_scalar(), for secrets as well as for the r and s of a signature.
constexpr std::array<std::uint8_t, 32> kN = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr std::array<std::uint8_t, 32> kB = {
    0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55, 0x76, 0x98, 0x86, 0xbc,
    0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6, 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};

// Called first in decode_point(), verify() and SigningKey::from_scalar(). sign() needs no call,
// because building its key has already made it. Threads that arrive during the setup wait in
// call_once until it is done.
void ensure_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libsecret initialises libgcrypt as well; whoever comes first does it.
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
    // Has to come before the other setup calls: it initialises the library's internals.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    // Reserves 65536 bytes of secure memory; the next call lets the pool grow when that runs out.
    // INITIALIZATION_FINISHED has to stay last.
    gcry_control(GCRYCTL_INIT_SECMEM, 65536, 0);
    gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, 65536, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Big-endian comparison of equal-length numbers.
bool less_than(std::span<const std::uint8_t, 32> a, const std::array<std::uint8_t, 32>& b) {
  // With equal lengths and the highest byte first, the first differing byte decides, so byte order
  // equals number order.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool is_zero(std::span<const std::uint8_t, 32> a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t c) { return c == 0; });
}

// Owns one libgcrypt number. It can be null after a failed scan, a null handle passed in or a
// move; releasing null does nothing.
class Mpi {
 public:
  Mpi() : m_(gcry_mpi_new(0)) {}
  explicit Mpi(gcry_mpi_t m) : m_(m) {}
  explicit Mpi(std::span<const std::uint8_t> bytes) {
    if (gcry_mpi_scan(&m_, GCRYMPI_FMT_USG, bytes.data(), bytes.size(), nullptr) != 0) {
      m_ = nullptr;
    }
  }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  Mpi(Mpi&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  ~Mpi() { gcry_mpi_release(m_); }

  gcry_mpi_t get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }

  // The number as exactly 32 big-endian bytes; false when it does not fit.
  bool to_bytes(std::span<std::uint8_t, 32> out) const {
    // One byte more than fits, so that a 33-byte number still prints and is then refused by its
    // length. The buffer is wiped on both paths, as it may hold a secret.
    std::array<std::uint8_t, 33> buf{};
    size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, buf.data(), buf.size(), &written, m_) != 0 ||
        written > 32) {
      platform::wipe(buf.data(), buf.size());
      return false;
    }
    std::fill(out.begin(), out.end(), 0);
    // Printing drops leading zeros, so the digits go to the end: the number 0x0102 gives 2 bytes,
    // which land in out[30] and out[31].
    std::copy_n(buf.begin(), written, out.end() - written);
    platform::wipe(buf.data(), buf.size());
    return true;
  }

 private:
  gcry_mpi_t m_ = nullptr;
};

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// x^3 - 3x + b mod p, the right-hand side of the curve equation.
Mpi curve_rhs(const Mpi& x, const Mpi& p) {
  // The coefficient a is -3 modulo p, hence the subtraction of 3x. The result is reduced modulo p,
  // so callers can compare it directly with a reduced y squared.
  const Mpi b(kB);
  Mpi three(gcry_mpi_set_ui(nullptr, 3));
  Mpi x2, x3, t, rhs;
  gcry_mpi_mulm(x2.get(), x.get(), x.get(), p.get());
  gcry_mpi_mulm(x3.get(), x2.get(), x.get(), p.get());
  gcry_mpi_mulm(t.get(), three.get(), x.get(), p.get());
  gcry_mpi_subm(rhs.get(), x3.get(), t.get(), p.get());
  gcry_mpi_addm(rhs.get(), rhs.get(), b.get(), p.get());
  return rhs;
}

}  // namespace

// Accepts 1 to n-1. It works on plain bytes and so needs no initialised library.
bool valid_scalar(Scalar v) noexcept {
  return !is_zero(v) && less_than(v, kN);
}

// Accepts 65 bytes starting 0x04 (X and Y) or 33 bytes starting 0x02, 0x03 or 0x05 (X alone), and
// returns the 65-byte form. Nothing is returned for a point off the curve.
std::optional<Point> decode_point(std::span<const std::uint8_t> sec1) {
  ensure_gcrypt();
  const bool full = sec1.size() == 65 && sec1[0] == 0x04;
  const bool compressed =
      sec1.size() == 33 && (sec1[0] == 0x02 || sec1[0] == 0x03 || sec1[0] == 0x05);
  if (!full && !compressed) return std::nullopt;

  const std::span<const std::uint8_t, 32> xb(sec1.data() + 1, 32);
  // A coordinate of p or more is refused, not reduced, so one point can't arrive under two
  // different X values.
  if (!less_than(xb, kP)) return std::nullopt;
  const Mpi p(kP);
  const Mpi x(xb);
  const Mpi rhs = curve_rhs(x, p);

  Point out{};
  out[0] = 0x04;
  std::copy(xb.begin(), xb.end(), out.begin() + 1);
  const std::span<std::uint8_t, 32> yout(out.data() + 33, 32);

  if (full) {
    const std::span<const std::uint8_t, 32> yb(sec1.data() + 33, 32);
    if (!less_than(yb, kP)) return std::nullopt;
    const Mpi y(yb);
    Mpi y2;
    gcry_mpi_mulm(y2.get(), y.get(), y.get(), p.get());
    if (gcry_mpi_cmp(y2.get(), rhs.get()) != 0) return std::nullopt;
    std::copy(yb.begin(), yb.end(), yout.begin());
    return out;
  }

  // p = 3 mod 4, so a square root of v is v^((p+1)/4) when v is a square.
  Mpi e;
  // p + 1 is divisible by 4, so the shift by two bits is exact. In small numbers, with p = 7 the
  // exponent is 2, and the root of 2 is 2^2 = 4, since 16 mod 7 = 2.
  gcry_mpi_add_ui(e.get(), p.get(), 1);
  gcry_mpi_rshift(e.get(), e.get(), 2);
  Mpi y;
  gcry_mpi_powm(y.get(), rhs.get(), e.get(), p.get());
  // The power also yields a number when rhs has no root, so only squaring it again shows whether y
  // is real.
  Mpi y2;
  gcry_mpi_mulm(y2.get(), y.get(), y.get(), p.get());
  if (gcry_mpi_cmp(y2.get(), rhs.get()) != 0) return std::nullopt;  // no point with this X
  Mpi other;
  gcry_mpi_sub(other.get(), p.get(), y.get());  // y != 0: the group has odd order
  const Mpi* pick = &y;
  // 0x05 carries no parity and stands for the smaller of the two roots. With p = 7 and y = 4 the
  // other root is 3, so 3 is taken.
  if (sec1[0] == 0x05) {
    if (gcry_mpi_cmp(other.get(), y.get()) < 0) pick = &other;
  } else {
    const bool want_odd = sec1[0] == 0x03;
    // p is odd, so y and p - y differ in parity and exactly one matches: with roots 4 and 3, 0x02
    // takes 4 and 0x03 takes 3.
    if (gcry_mpi_test_bit(y.get(), 0) != want_odd) pick = &other;
  }
  if (!pick->to_bytes(yout)) return std::nullopt;
  return out;
}

bool verify(const Point& key, Digest digest, std::span<const std::uint8_t, 64> sig) {
  ensure_gcrypt();
  const std::span<const std::uint8_t, 32> rb(sig.data(), 32);
  const std::span<const std::uint8_t, 32> sb(sig.data() + 32, 32);
  if (!valid_scalar(rb) || !valid_scalar(sb)) return false;
  // Only the check matters here; the decoded copy is dropped.
  if (!decode_point(key)) return false;  // on the curve

  const Mpi r(rb), s(sb), z(digest);
  // Receives each new expression in turn. Each one is handed to its Sexp before the next build
  // overwrites the pointer.
  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve %s) (q %b)))", kCurve,
                      static_cast<int>(key.size()), key.data()) != 0) {
    return false;
  }
  const Sexp pub(raw);
  if (gcry_sexp_build(&raw, nullptr, "(sig-val (ecdsa (r %m) (s %m)))", r.get(), s.get()) != 0) {
    return false;
  }
  const Sexp sv(raw);
  // A raw 256-bit value: the verifier works with it modulo n, as ECDSA says.
  if (gcry_sexp_build(&raw, nullptr, "(data (flags raw) (value %m))", z.get()) != 0) return false;
  const Sexp data(raw);
  // A wrong signature and a library error both give a nonzero code, and so both count as not
  // verified.
  return gcry_pk_verify(sv.get(), data.get(), pub.get()) == 0;
}

struct SigningKey::State {
  Sexp secret;
  Point public_point{};
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from key has no state left, so it may only be destroyed or assigned to.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;  // libgcrypt wipes secure memory when it frees it

// Computes the public point as d times the generator, then stores it beside a private-key
// expression that holds both.
Result<SigningKey> SigningKey::from_scalar(Scalar d_bytes) {
  ensure_gcrypt();
  if (!valid_scalar(d_bytes)) return fail("bad secret");

  // The scalar goes straight into secure memory; so does the key built on it.
  auto* buf = static_cast<std::uint8_t*>(gcry_malloc_secure(32));
  if (buf == nullptr) return fail("out of secure memory");
  std::memcpy(buf, d_bytes.data(), 32);
  gcry_mpi_t raw_d = nullptr;
  const gcry_error_t scanned = gcry_mpi_scan(&raw_d, GCRYMPI_FMT_USG, buf, 32, nullptr);
  // Wiped and freed before the scan result is looked at, so the failure path leaves no copy behind
  // either.
  platform::wipe(buf, 32);
  gcry_free(buf);
  if (scanned != 0) return fail("bad secret");
  const Mpi d(raw_d);

  auto state = std::make_unique<State>();
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, kCurve) != 0) return fail("no curve");
  // The last argument asks for a copy, which is why g is released below along with q.
  gcry_mpi_point_t g = gcry_mpi_ec_get_point("g", ctx, 1);
  gcry_mpi_point_t q = gcry_mpi_point_new(0);
  gcry_mpi_ec_mul(q, d.get(), g, ctx);
  Mpi qx, qy;
  // The result is kept, not acted on at once, so that the points and the context are released
  // whether or not the conversion worked.
  const bool affine = gcry_mpi_ec_get_affine(qx.get(), qy.get(), q, ctx) == 0;
  gcry_mpi_point_release(q);
  gcry_mpi_point_release(g);
  gcry_ctx_release(ctx);
  state->public_point[0] = 0x04;
  // The fixed width matters: a coordinate with leading zero bytes still fills its 32 places, X
  // from byte 1 and Y from byte 33.
  if (!affine || !qx.to_bytes(std::span<std::uint8_t, 32>(state->public_point.data() + 1, 32)) ||
      !qy.to_bytes(std::span<std::uint8_t, 32>(state->public_point.data() + 33, 32))) {
    return fail("bad secret");
  }

  gcry_sexp_t raw = nullptr;
  if (gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve %s) (q %b) (d %m)))", kCurve,
                      static_cast<int>(state->public_point.size()), state->public_point.data(),
                      d.get()) != 0) {
    return fail("bad secret");
  }
  state->secret.reset(raw);
  return SigningKey(std::move(state));
}

const Point& SigningKey::public_point() const noexcept {
  return state_->public_point;
}

// Has no way to report an error: a failure gives 64 zero bytes, which verify() refuses because r =
// 0 is out of range.
Signature SigningKey::sign(Digest digest) const {
  // RFC 6979 §3.2: the nonce comes from HMAC-SHA256 over the key and the
  // digest, so no random source is involved and equal inputs sign equally.
  gcry_sexp_t raw = nullptr;
  Signature out{};
  // The input is already a SHA-256 digest; naming the hash tells libgcrypt which one the nonce
  // derivation uses and doesn't hash it again.
  if (gcry_sexp_build(&raw, nullptr, "(data (flags rfc6979) (hash sha256 %b))",
                      static_cast<int>(digest.size()), digest.data()) != 0) {
    return out;
  }
  const Sexp data(raw);
  if (gcry_pk_sign(&raw, data.get(), state_->secret.get()) != 0) return out;
  const Sexp result(raw);
  // r fills bytes 0 to 31 and s bytes 32 to 63.
  for (const auto& [name, offset] : {std::pair{"r", 0}, std::pair{"s", 32}}) {
    const Sexp token(gcry_sexp_find_token(result.get(), name, 0));
    if (!token) return Signature{};
    // Element 0 of the token is its name, so the number is element 1.
    const Mpi v(gcry_sexp_nth_mpi(token.get(), 1, GCRYMPI_FMT_USG));
    if (!v || !v.to_bytes(std::span<std::uint8_t, 32>(out.data() + offset, 32))) {
      // A fresh value, so that an r already written isn't returned without its s.
      return Signature{};
    }
  }
  return out;
}

}  // namespace korvexa::p256
