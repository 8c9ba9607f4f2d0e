// The device identity: signing (RFC 6979 vectors), the key file, the
// keychain scenarios on the in-memory keychain, verification of the key
// forms peers may send, and the identity card.

#include "identity/identity.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "identity/key_file.hpp"
#include "identity/peer_info.hpp"
#include "platform/keychain.hpp"
#include "protocol/signature.hpp"
#include "support/temp_dir.hpp"

using namespace korvexa;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The constants further down call this during static initialisation, before a test has started, so
// the literals passed to it must be well-formed hex.
Bytes unhex(std::string_view text) {
  return crypto::unhex(text).value();
}

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string h = crypto::hex(bytes);
  // The published vectors are written in capitals while crypto::hex gives lower case, so the text
  // is raised before comparing.
  std::transform(h.begin(), h.end(), h.begin(), [](char c) { return std::toupper(c); });
  return h;
}

// A file that can't be opened gives the same empty result as an empty file, so a check through
// this helper needs an expected content or size that isn't empty.
Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Opening with trunc drops what an earlier loop pass wrote, and the stream closes on return, so
// the bytes are in the file before the caller starts an identity from it.
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  // Directory iteration has no specified order, so sorting is what makes a comparison with a fixed
  // list possible. Names starting with a dot are listed too, which is how a stray temporary file
  // would show up.
  std::sort(names.begin(), names.end());
  return names;
}

// 32-byte big-endian a - b, for a >= b.
Bytes minus(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // Subtraction runs from the last byte, the least significant, to the first. For example 0x00 -
    // 0x01 with no borrow gives -1, so 255 is stored and 1 is borrowed from the next byte up. A
    // borrow left after byte 0 is dropped, hence the need for a >= b.
    int d = a[i] - b[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

// The order n of the P-256 group: a private scalar, and both halves of a signature, must lie in 1
// to n - 1. The tests use it for the values at and just below that limit.
const Bytes kOrder = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
// The field prime p: coordinates are below it, and the two points sharing an X have the Y values y
// and p - y.
const Bytes kPrime = unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");

// RFC 6979 A.2.5: the P-256 key used by the SHA-256 vectors below.
const Bytes kRfcKey = unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");

constexpr std::string_view kService = Identity::kKeychainService;
constexpr std::string_view kAccount = Identity::kKeychainAccount;

}  // namespace

// OpenSSL 3.0 accepts a request for deterministic nonces and still signs with
// random ones; these vectors fail with any signer that does so.
TEST(IdentitySigning, MatchesRfc6979Vectors) {
  const Identity id = Identity::from_secret(kRfcKey).value();
  // The decoded key is 65 bytes: the marker 0x04, then X and Y with 32 bytes each, which gives the
  // three pieces of the expected text.
  const Bytes point = base64url::decode(id.public_key()).value();
  EXPECT_EQ(upper_hex(point),
            "04"
            "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
            "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");

  struct Vector {
    std::string_view message, r, s;
  };
  for (const Vector& v : {
           Vector{"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
                  "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
           Vector{"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
                  "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
       }) {
    const std::string sig = id.sign(v.message);
    // A signature is r and s at a fixed 32 bytes each, and 64 bytes make 86 base64url characters
    // without padding.
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(upper_hex(base64url::decode(sig).value()), std::string(v.r) + std::string(v.s))
        << v.message;
    // Signing again with the same key and message must repeat the nonce; a fresh random one would
    // change r and so the text.
    EXPECT_EQ(id.sign(v.message), sig) << "signing must be deterministic";
    EXPECT_TRUE(protocol::verify(id.public_key(), v.message, sig));
  }
}

TEST(IdentitySigning, ManyTasksSignWithTheSharedIdentityAtOnce) {
  const Identity id = Identity::from_secret(kRfcKey).value();
  const std::string expected = id.sign("sample");
  // Sized before the threads start, so the vector never reallocates under them, and each thread
  // writes just its own element. No lock is needed, and the one object they share is the const
  // identity.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      // Twenty rounds per thread make the calls overlap. Each round overwrites the last, so the
      // comparison after the join sees the final signature of each thread.
      for (int i = 0; i < 20; ++i)
        got[t] = id.sign("sample");
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (const std::string& sig : got)
    EXPECT_EQ(sig, expected);
}

TEST(IdentitySigning, PublicKeyAndDeviceIdHaveTheirFixedForms) {
  const Identity id = Identity::from_secret(kRfcKey).value();
  // 65 bytes are 21 groups of three (84 characters) and two bytes over (3 characters), so 87
  // without padding.
  EXPECT_EQ(id.public_key().size(), 87u);
  // The first character carries the top six bits of 0x04, which are 000001, and index 1 of the
  // alphabet is 'B'.
  EXPECT_EQ(id.public_key()[0], 'B');  // the leading 0x04
  ASSERT_EQ(id.device_id().size(), 32u);
  EXPECT_TRUE(std::all_of(id.device_id().begin(), id.device_id().end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  const Bytes point = base64url::decode(id.public_key()).value();
  const auto digest = crypto::sha256(point);
  // The device id is the first 16 of the 32 digest bytes, written as 32 hex digits. The digest
  // covers the decoded point, not its base64url text.
  EXPECT_EQ(id.device_id(), crypto::hex(std::span(digest).first(16)));
  EXPECT_EQ(protocol::device_id_from_key(id.public_key()).value(), id.device_id());
}

TEST(IdentitySigning, DeviceIdNeedsTheUncompressedKey) {
  const Identity id = Identity::from_secret(kRfcKey).value();
  Bytes compressed = base64url::decode(id.public_key()).value();
  // Marker and X remain. Either compressed prefix names a real point for this X, so the refusal
  // comes from the form of the key and not from a bad point.
  compressed.resize(33);
  compressed[0] = 0x02;
  EXPECT_EQ(protocol::device_id_from_key(base64url::encode(compressed)).error().code,
            "bad public key");
  const auto undecodable = protocol::device_id_from_key(id.public_key() + "=");
  ASSERT_FALSE(undecodable.has_value());
  // Text that doesn't decode keeps the decoder's own error code instead of becoming "bad public
  // key", so the expectation is taken from the decoder.
  EXPECT_EQ(undecodable.error().code, base64url::decode(id.public_key() + "=").error().code);
}

// 65 bytes starting 0x04 used to name a device even when they were no point
// of the curve: a card could then carry an id for a key that verifies
// nothing.
TEST(IdentitySigning, DeviceIdNeedsAPointOfTheCurve) {
  const Identity id = Identity::from_secret(kRfcKey).value();
  Bytes off_curve = base64url::decode(id.public_key()).value();
  // For one X only y and p - y are on the curve. Changing the lowest bit of Y gives neither here,
  // while length and marker stay right.
  off_curve[64] ^= 0x01;
  EXPECT_EQ(protocol::device_id_from_key(base64url::encode(off_curve)).error().code,
            "bad public key");
  Bytes zeros(65, 0);
  // X = 0 with Y = 0 has the right shape but doesn't satisfy the curve equation, whose constant
  // term isn't zero.
  zeros[0] = 0x04;
  EXPECT_EQ(protocol::device_id_from_key(base64url::encode(zeros)).error().code,
            "bad public key");
}

// ---- The key file ---------------------------------------------------------

class KeyFile : public ::testing::Test {
 protected:
  // Googletest builds a new fixture for each test, so a key file never carries over between tests.
  // Within one test the directory is shared, and loops must overwrite or remove the file
  // themselves.
  fs::path key_path() const { return dir_ / "identity.key"; }
  test::TempDir dir_;
};

TEST_F(KeyFile, FirstStartCreatesA32ByteFileWithMode0600AndLaterStartsReadIt) {
  const Identity first = Identity::load_or_create(dir_.path(), false).value();
  const Bytes content = file_bytes(key_path());
  ASSERT_EQ(content.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(key_path().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file holds the raw 32-byte scalar with no header or encoding, so its content can be passed
  // straight to from_secret.
  EXPECT_EQ(Identity::from_secret(content).value().device_id(), first.device_id());
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"identity.key"});

  const Identity second = Identity::load_or_create(dir_.path(), false).value();
  EXPECT_EQ(second.device_id(), first.device_id());
  EXPECT_EQ(second.public_key(), first.public_key());
  EXPECT_EQ(file_bytes(key_path()), content);
}

TEST_F(KeyFile, ContentIsAcceptedOnlyAsAValidScalar) {
  Bytes short31(31, 0x11);
  Bytes padded31 = short31;
  // A short key is read as a big-endian number, so the missing byte is a zero in front. Padding at
  // the end would give another scalar and so another device id.
  padded31.insert(padded31.begin(), 0x00);
  Bytes one(32, 0);
  one[31] = 1;
  // The largest scalar allowed; the order ends in 0x51, so this one ends in 0x50 and no borrow
  // occurs.
  const Bytes n_minus_1 = minus(kOrder, one);

  struct Case {
    const char* what;
    Bytes content;
    std::optional<Bytes> scalar;  // nullopt: damaged
  };
  // Two rules meet here: the length must be 24 to 32 bytes, and the padded value must lie in 1 to
  // n - 1. The rows sit on both sides of each limit: 23 and 24 bytes, 32 and 33 bytes, 0 and 1, n
  // - 1 and n.
  const std::vector<Case> cases = {
      {"32 bytes", kRfcKey, kRfcKey},
      {"31 bytes, left-padded", short31, padded31},
      {"24 bytes", Bytes(24, 0x22),
       [] {
         Bytes b(8, 0);
         b.insert(b.end(), 24, 0x22);
         return b;
       }()},
      {"the scalar 1", one, one},
      {"n - 1", n_minus_1, n_minus_1},
      {"empty", {}, std::nullopt},
      {"23 bytes", Bytes(23, 0x22), std::nullopt},
      {"33 bytes", Bytes(33, 0x22), std::nullopt},
      {"all zero", Bytes(32, 0), std::nullopt},
      {"n", kOrder, std::nullopt},
      {"above n", Bytes(32, 0xff), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(key_path(), c.content);
    const auto loaded = Identity::load_or_create(dir_.path(), false);
    if (c.scalar) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
      EXPECT_EQ(loaded->device_id(), Identity::from_secret(*c.scalar).value().device_id());
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().code, "identity.key is damaged");
    }
    // This holds in both branches: a short key isn't written back in padded form, and a damaged
    // one isn't replaced by a new identity.
    EXPECT_EQ(file_bytes(key_path()), c.content) << "the file is never rewritten";
  }
}

// A write that failed half-way used to leave a short identity.key behind,
// and every later start then refused it as damaged.
TEST_F(KeyFile, FailedWriteLeavesNoKeyFile) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write returns EFBIG instead, the "File too large" expected below.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  // Copying the old limits keeps the hard limit as it was. Only the soft one is lowered, so it can
  // be raised again without privileges.
  struct rlimit small = old;
  small.rlim_cur = 10;  // the first write stores 10 bytes, the next one fails
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = Identity::load_or_create(dir_.path(), false);
  // The limit and the handler belong to the whole process, so they are restored before the
  // assertions: a failing ASSERT returns at once and would leave the limit on for the tests that
  // follow.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "identity.key: File too large");
  EXPECT_TRUE(names_in(dir_.path()).empty()) << "neither the key file nor a temporary file";

  // With the limit gone, the same directory must behave like a first start, which a partial key
  // file would prevent.
  const auto next = Identity::load_or_create(dir_.path(), false);
  ASSERT_TRUE(next.has_value()) << next.error().code;
  EXPECT_EQ(file_bytes(key_path()).size(), 32u);
}

TEST_F(KeyFile, LeftoverTemporaryFileDoesNotDisturbCreation) {
  write_file(dir_ / ".identity.key-AbC123", Bytes(10, 0x33));  // from a start that crashed
  const Identity id = Identity::load_or_create(dir_.path(), false).value();
  EXPECT_EQ(Identity::from_secret(file_bytes(key_path())).value().device_id(), id.device_id());
}

TEST_F(KeyFile, ExistingFileIsNeverReplaced) {
  // Another process created the key between our read and our creation.
  const Bytes theirs = kRfcKey;
  write_file(key_path(), theirs);
  // Called directly because load_or_create would read the file already there and never reach
  // creation, so the race can't be staged through it.
  const auto created = identity::create_key_file(key_path(), Bytes(32, 0x44));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().code, "identity.key: File exists");
  EXPECT_EQ(file_bytes(key_path()), theirs);
  // The refused creation also has to clear away any temporary file it made.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"identity.key"});

  // An unreadable name (here a folder) is not replaced either: the start fails.
  fs::remove(key_path());
  fs::create_directory(key_path());
  const auto start = Identity::load_or_create(dir_.path(), false);
  ASSERT_FALSE(start.has_value());
  // The message comes from the creation step: the start couldn't read a key, went on to create one
  // and found the name taken.
  EXPECT_EQ(start.error().code, "identity.key: File exists");
  EXPECT_TRUE(fs::is_directory(key_path()));
}

// ---- The keychain ---------------------------------------------------------

TEST_F(KeyFile, KeychainKeepsTheIdentityWhenNoKeyFileExists) {
  platform::MemoryKeychain keychain;
  const Identity first = Identity::load_or_create(dir_.path(), &keychain).value();
  EXPECT_FALSE(fs::exists(key_path()));
  const auto stored = keychain.get(kService, kAccount);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(Identity::from_secret(*stored).value().device_id(), first.device_id());

  const Identity second = Identity::load_or_create(dir_.path(), &keychain).value();
  EXPECT_EQ(second.device_id(), first.device_id());
  // The first start stored the secret and the second just read it; a count of 2 would mean that
  // the item had been written again.
  EXPECT_EQ(keychain.stores(), 1);
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(KeyFile, KeyFileWinsOverTheKeychain) {
  write_file(key_path(), kRfcKey);
  platform::MemoryKeychain keychain;
  // This is a valid scalar too, so if the keychain won, the start would succeed with a different
  // device id and the comparison would show it.
  keychain.put(kService, kAccount, Bytes(32, 0x55));
  const Identity id = Identity::load_or_create(dir_.path(), &keychain).value();
  EXPECT_EQ(id.device_id(), Identity::from_secret(kRfcKey).value().device_id());
  // The file is looked at first, and once it gives a key the keychain isn't even read.
  EXPECT_EQ(keychain.reads(), 0);
}

TEST_F(KeyFile, InvalidKeychainSecretIsLeftAloneAndAKeyFileIsMade) {
  platform::MemoryKeychain keychain;
  const Bytes twenty(20, 0x66);
  // put plants the item without raising the stores() count, so the 0 expected below speaks for
  // load_or_create alone. Twenty bytes are under the minimum length of a key.
  keychain.put(kService, kAccount, twenty);
  const Identity id = Identity::load_or_create(dir_.path(), &keychain).value();
  EXPECT_EQ(Identity::from_secret(file_bytes(key_path())).value().device_id(), id.device_id());
  const auto item = keychain.get(kService, kAccount);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(Bytes(item->begin(), item->end()), twenty);
  EXPECT_EQ(keychain.stores(), 0);
}

TEST_F(KeyFile, KeychainThatDoesNotKeepTheSecretFallsBackToAKeyFile) {
  // The second pass is the harder one: the store reports success, so its result alone can't show
  // that the secret was lost.
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "store reports success, keeps nothing" : "store fails");
    // Without this the second pass would find the key file of the first and never consult the
    // keychain. In the first pass there is nothing to remove, which isn't an error.
    fs::remove(key_path());
    platform::MemoryKeychain keychain;
    if (drop) {
      keychain.drop_stores(true);
    } else {
      keychain.fail_store("keychain store failed: denied");
    }
    const auto id = Identity::load_or_create(dir_.path(), &keychain);
    ASSERT_TRUE(id.has_value()) << id.error().code;
    EXPECT_EQ(Identity::from_secret(file_bytes(key_path())).value().device_id(), id->device_id());
  }
}

// A locked keychain answers like an empty one through libsecret's own
// lookup; taking that for "no item" stored a new secret over the one the
// locked keyring holds. An unusable keychain is left untouched and the key
// file takes over.
TEST_F(KeyFile, UnusableKeychainIsNeverWrittenAndTheKeyFileTakesOver) {
  using State = platform::MemoryKeychain::State;
  for (const State state : {State::locked, State::unavailable}) {
    fs::remove(key_path());
    platform::MemoryKeychain keychain;
    // Planted while the keychain is still usable, so there is a secret that a wrong store could
    // overwrite.
    keychain.put(kService, kAccount, kRfcKey);
    keychain.set_state(state);
    const auto id = Identity::load_or_create(dir_.path(), &keychain);
    ASSERT_TRUE(id.has_value()) << id.error().code;
    EXPECT_EQ(keychain.stores(), 0);
    ASSERT_TRUE(fs::exists(key_path()));
    EXPECT_EQ(Identity::from_secret(file_bytes(key_path())).value().device_id(), id->device_id());

    // The item the keychain held is still there, unchanged.
    keychain.set_state(State::usable);
    const auto kept = keychain.get(kService, kAccount);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(Identity::from_secret(*kept).value().device_id(),
              Identity::from_secret(kRfcKey).value().device_id());
  }
}

TEST_F(KeyFile, KeychainNotAllowedIsNotConsulted) {
  platform::MemoryKeychain keychain;
  keychain.put(kService, kAccount, kRfcKey);
  const Identity id = Identity::load_or_create(dir_.path(), nullptr).value();
  // The keychain holds a valid key, so an equal id would mean that it had been read despite the
  // null pointer.
  EXPECT_NE(id.device_id(), Identity::from_secret(kRfcKey).value().device_id());
  EXPECT_TRUE(fs::exists(key_path()));
}

// ---- Verification ---------------------------------------------------------

namespace {

// One point in three encodings: full is 0x04, X, Y (65 bytes); compressed is 0x02 or 0x03 and X
// (33 bytes), the prefix giving the parity of Y; compact is 0x05 and X (33 bytes), with nothing
// said about Y.
struct KeyForms {
  Bytes full, compressed, compact;
  bool y_is_smaller_root = false;
};

KeyForms forms_of(const Identity& id) {
  KeyForms k;
  k.full = base64url::decode(id.public_key()).value();
  // A view into k.full, which must not be resized while y is in use.
  const std::span<const std::uint8_t> y(k.full.data() + 33, 32);
  k.compressed.assign(k.full.begin(), k.full.begin() + 33);
  k.compressed[0] = (y[31] & 1) ? 0x03 : 0x02;
  k.compact = k.compressed;
  k.compact[0] = 0x05;
  const Bytes other = minus(kPrime, y);
  // Both values are 32 bytes in big-endian order, so comparing them byte by byte from the front is
  // the same as comparing the numbers y and p - y.
  k.y_is_smaller_root =
      std::lexicographical_compare(y.begin(), y.end(), other.begin(), other.end());
  return k;
}

// A key whose Y is (or is not) the smaller root, from small scalars.
Identity key_with_smaller_y(bool smaller) {
  // Starts at 1 because the scalar 0 is refused. The loop has no bound of its own and relies on
  // both kinds of key turning up among the small scalars, where either is about equally likely.
  for (std::uint8_t i = 1;; ++i) {
    Bytes d(32, 0);
    d[31] = i;
    Identity id = Identity::from_secret(d).value();
    if (forms_of(id).y_is_smaller_root == smaller) return id;
  }
}

std::string b64(std::span<const std::uint8_t> bytes) {
  return base64url::encode(bytes);
}

}  // namespace

TEST(IdentityVerify, AcceptsTheThreeKeyFormsOfTheSamePoint) {
  for (const bool smaller : {true, false}) {
    SCOPED_TRACE(smaller ? "Y the smaller root" : "Y the larger root");
    const Identity id = key_with_smaller_y(smaller);
    const KeyForms k = forms_of(id);
    const std::string sig = id.sign("hello");
    EXPECT_TRUE(protocol::verify(b64(k.full), "hello", sig));
    EXPECT_TRUE(protocol::verify(b64(k.compressed), "hello", sig));
    // The compact form names the point with the smaller Y; for the other key
    // it is the negated point, under which the signature is not valid.
    EXPECT_EQ(protocol::verify(b64(k.compact), "hello", sig), smaller);
  }
}

TEST(IdentityVerify, RefusesMalformedKeysAndSignatures) {
  const Identity id = Identity::from_secret(kRfcKey).value();
  const KeyForms k = forms_of(id);
  const std::string msg = "message";
  const std::string sig = id.sign(msg);
  const Bytes raw = base64url::decode(sig).value();
  const Bytes r(raw.begin(), raw.begin() + 32);
  const Bytes s(raw.begin() + 32, raw.end());

  auto joined = [](const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  Bytes off_curve = k.full;
  off_curve[64] ^= 1;
  Bytes wrong_parity = k.compressed;
  // The other parity names the negated point, which is a valid key but not the signer's, so the
  // signature has to fail under it.
  wrong_parity[0] ^= 1;
  Bytes x_too_big = k.full;
  // X becomes p itself. Coordinates must be below p, and a reader that reduced it would take it
  // for 0.
  std::copy(kPrime.begin(), kPrime.end(), x_too_big.begin() + 1);
  Bytes hybrid = k.full;
  // The hybrid prefix is 0x06 or 0x07 by the parity of Y. The right parity is set here, so that
  // the form itself is the one reason for refusal.
  hybrid[0] = 0x06 | (k.full[64] & 1);
  Bytes no_point_x = k.compressed;  // X = 5 has no point on P-256
  std::fill(no_point_x.begin() + 1, no_point_x.end(), 0);
  no_point_x[32] = 5;
  Bytes flipped = raw;
  // Byte 10 lies in the first half, so it is r that changes.
  flipped[10] ^= 0x20;

  struct Case {
    const char* what;
    std::string key, signature, message;
    bool valid;
  };
  // Each row departs from the first in one respect, so a mismatch points at one rule. The second
  // row is valid because ECDSA accepts n - s wherever it accepts s: one message can have two
  // signature texts that verify.
  const std::vector<Case> cases = {
      {"the signature as made", b64(k.full), sig, msg, true},
      {"s moved to the other half", b64(k.full), b64(joined(r, minus(kOrder, s))), msg, true},
      {"another message", b64(k.full), sig, msg + "!", false},
      {"a flipped signature bit", b64(k.full), b64(flipped), msg, false},
      {"signature with padding", b64(k.full), sig + "==", msg, false},
      {"63-byte signature", b64(k.full), b64(std::span(raw).first(63)), msg, false},
      {"65-byte signature", b64(k.full), b64(joined(raw, {0})), msg, false},
      {"r = 0", b64(k.full), b64(joined(Bytes(32, 0), s)), msg, false},
      {"s = 0", b64(k.full), b64(joined(r, Bytes(32, 0))), msg, false},
      {"s = n", b64(k.full), b64(joined(r, kOrder)), msg, false},
      {"r = n", b64(k.full), b64(joined(kOrder, s)), msg, false},
      {"key with padding", b64(k.full) + "=", sig, msg, false},
      {"point not on the curve", b64(off_curve), sig, msg, false},
      {"X not below p", b64(x_too_big), sig, msg, false},
      {"compressed with the other parity", b64(wrong_parity), sig, msg, false},
      {"compressed X without a point", b64(no_point_x), sig, msg, false},
      {"hybrid form", b64(hybrid), sig, msg, false},
      {"point at infinity", b64(Bytes{0x00}), sig, msg, false},
      {"64-byte key", b64(std::span(k.full).first(64)), sig, msg, false},
      {"empty key", "", sig, msg, false},
      {"key not base64url", "not a key!", sig, msg, false},
  };
  for (const Case& c : cases) {
    // The order differs from the struct: verify takes the message before the signature, and both
    // are strings, so a swap would still compile.
    EXPECT_EQ(protocol::verify(c.key, c.message, c.signature), c.valid) << c.what;
  }
}

// ---- The identity card ----------------------------------------------------

TEST(PeerInfoReading, ObjectAndArrayForms) {
  struct Case {
    const char* what;
    std::string_view text;
    bool reads;
  };
  // An object needs all five keys, spelt exactly and holding strings, in any order, and an extra
  // key is ignored. An array must hold exactly five strings in the order id, key, name, type, os.
  const std::vector<Case> cases = {
      {"all five", R"({"deviceId":"i","publicKey":"k","name":"n","type":"t","os":"o"})", true},
      {"any order, one extra numeric key",
       R"({"os":"o","extra":5,"type":"t","name":"n","publicKey":"k","deviceId":"i"})", true},
      {"name is a number", R"({"deviceId":"i","publicKey":"k","name":1,"type":"t","os":"o"})",
       false},
      {"no os", R"({"deviceId":"i","publicKey":"k","name":"n","type":"t"})", false},
      {"key case differs", R"({"deviceid":"i","publicKey":"k","name":"n","type":"t","os":"o"})",
       false},
      {"five strings", R"(["i","k","n","t","o"])", true},
      {"six strings", R"(["i","k","n","t","o","x"])", false},
      {"four strings", R"(["i","k","n","t"])", false},
      {"a number among them", R"(["i","k",3,"t","o"])", false},
      {"a string", R"("i")", false},
      {"null", "null", false},
  };
  for (const Case& c : cases) {
    // Each text is valid JSON, so a refusal in this table comes from from_json and not from the
    // parser.
    const json::Value value = json::parse(c.text).value();
    const auto info = PeerInfo::from_json(value);
    EXPECT_EQ(info.has_value(), c.reads) << c.what;
    if (info) {
      EXPECT_EQ(*info, (PeerInfo{"i", "k", "n", "t", "o"})) << c.what;
    }
  }
  // A repeated key is refused earlier, by the parser, so from_json never has to choose between two
  // device ids.
  EXPECT_FALSE(json::parse(R"({"deviceId":"i","deviceId":"j","publicKey":"k","name":"n",)"
                           R"("type":"t","os":"o"})")
                   .has_value())
      << "a repeated key fails";
}

TEST(PeerInfoReading, WrittenWithFiveKeysSortedInMessages) {
  const PeerInfo info{"id", "key", "name", "desktop", "macOS"};
  // dump keeps the order in which to_json adds the keys, while dump_sorted puts them in
  // alphabetical order whatever the order of insertion. Both texts are pinned exactly, so a change
  // in either order fails here.
  EXPECT_EQ(json::dump(info.to_json()),
            R"({"deviceId":"id","publicKey":"key","name":"name","type":"desktop","os":"macOS"})");
  EXPECT_EQ(json::dump_sorted(info.to_json()),
            R"({"deviceId":"id","name":"name","os":"macOS","publicKey":"key","type":"desktop"})");
  EXPECT_EQ(PeerInfo::from_json(info.to_json()).value(), info);
}
