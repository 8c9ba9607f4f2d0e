/*
 * Checks a text against the JSON grammar in one recursive-descent pass and copies out just two
 * members of a top-level object. The scanning methods share one cursor: each starts at the first
 * byte of its construct and, on success, leaves the cursor just past it. There is no backtracking,
 * so a false from one of them ends the whole scan, wherever the cursor then stands. value() picks
 * a method by the first byte, and array() and object() call back into it one level deeper.
 */
#include "lan/link_message.hpp"

#include <cstdint>

namespace korvexa::lan {
namespace {

// Bounds the recursion, and with it the call stack that a hostile run of "[" could use. The
// outermost container has depth 0, so 256 nested containers pass and the 257th is refused.
constexpr int kMaxDepth = 256;

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // On false, `out` may already hold members read before the error, so the caller must drop it.
  bool top(LinkMessage& out, bool& ambiguous) {
    space();
    if (at_end()) return false;
    if (peek() == '{') {
      if (!object(0, &out, ambiguous)) return false;
    } else if (!value(0)) {
      return false;
    }
    space();
    // Anything left after the value fails the text: "{} x" stops at the x.
    return at_end();
  }

 private:
  [[nodiscard]] bool at_end() const { return i_ >= s_.size(); }
  // Needs !at_end(). The cast keeps bytes from 0x80 up positive where char is signed, which the
  // range tests in string() and utf8() rely on.
  [[nodiscard]] unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9')
      ++i_;
    return i_ > start;
  }

  bool number() {
    if (!at_end() && peek() == '-') ++i_;
    if (at_end()) return false;
    // A leading zero stands alone. For "01" this returns true with the cursor on the 1, and the
    // caller then fails because it expects a comma, a closing bracket or the end.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool hex4(std::uint32_t& v) {
    // The subtraction can't wrap, as the cursor never passes the end of the text.
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = peek();
      ++i_;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }

  // Takes a code point that is no surrogate; string() has refused or combined those. U+00E9
  // becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One UTF-8 sequence starting at the current byte (not ASCII): no
  // overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8() {
    const unsigned char c = peek();
    std::size_t n;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s_.size() - i_ <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone doesn't rule out the longer bad forms: E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused here.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i_ += n + 1;
    return true;
  }

  // A string at the opening quote; its decoded text goes to `out` if given.
  bool string(std::string* out) {
    ++i_;  // the opening quote
    for (;;) {
      const std::size_t run = i_;
      // Plain ASCII is copied a run at a time; the loop stops at a quote, a backslash, a control
      // character or a non-ASCII byte.
      while (!at_end() && peek() >= 0x20 && peek() < 0x80 && peek() != '"' && peek() != '\\')
        ++i_;
      if (out != nullptr) out->append(s_.substr(run, i_ - run));
      if (at_end()) return false;
      const unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t from = i_;
        if (!utf8()) return false;
        if (out != nullptr) out->append(s_.substr(from, i_ - from));
        continue;
      }
      ++i_;  // the backslash
      if (at_end()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) put_utf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out != nullptr) out->push_back(plain);
    }
  }

  bool value(int depth) {
    if (at_end()) return false;
    switch (peek()) {
      case '{': {
        // Only there to fill the parameter: without `top`, object() never sets it, so repeated
        // keys in nested objects are accepted.
        bool ambiguous = false;
        return object(depth, nullptr, ambiguous);
      }
      case '[':
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool array(int depth) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    space();
    // The empty array needs its own test because the loop demands a value each time round, which
    // is also what refuses "[1,]".
    if (!at_end() && peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      space();
      if (!value(depth + 1)) return false;
      space();
      if (at_end()) return false;
      if (peek() == ']') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
    }
  }

  // An object; at the top level (`top` given) "t" and "payload" are taken.
  bool object(int depth, LinkMessage* top, bool& ambiguous) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    space();
    if (!at_end() && peek() == '}') {
      ++i_;
      return true;
    }
    bool seen_t = false, seen_payload = false;
    std::string key;
    for (;;) {
      space();
      if (at_end() || peek() != '"') return false;
      key.clear();
      if (!string(top != nullptr ? &key : nullptr)) return false;
      space();
      if (at_end() || peek() != ':') return false;
      ++i_;
      space();
      if (at_end()) return false;
      const bool is_t = top != nullptr && key == "t";
      const bool is_payload = top != nullptr && key == "payload";
      // Scanning goes on after a repeat, so a later syntax error is still found. A repeat counts
      // whatever the type of its value.
      if ((is_t && seen_t) || (is_payload && seen_payload)) ambiguous = true;
      seen_t = seen_t || is_t;
      seen_payload = seen_payload || is_payload;
      if ((is_t || is_payload) && peek() == '"') {
        std::string text;
        if (!string(&text)) return false;
        if (is_t)
          top->t = std::move(text);
        else
          top->payload = std::move(text);
      } else if (!value(depth + 1)) {
        return false;
      }
      space();
      if (at_end()) return false;
      if (peek() == '}') {
        ++i_;
        return true;
      }
      if (peek() != ',') return false;
      ++i_;
    }
  }

  // A view, not a copy: the text must outlive the scanner.
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<LinkMessage> read_link_message(std::string_view text) {
  LinkMessage m;
  bool ambiguous = false;
  // Syntax is judged first, so a text that is both malformed and ambiguous reports "not json".
  // Valid JSON that is no object, such as [1], succeeds with an empty `t` and no payload.
  if (!Scanner(text).top(m, ambiguous)) return fail("not json");
  if (ambiguous) return fail("ambiguous");
  return m;
}

}  // namespace korvexa::lan
