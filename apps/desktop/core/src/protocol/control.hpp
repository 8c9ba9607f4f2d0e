#pragma once
// Control messages of a transfer stream: one compact JSON object per text
// message, tagged by "k" with the kind's name and carrying the stream number
// "s", then the kind's fields in a fixed order. The manifest lists the files
// of a transfer; its hash closes the list.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace korvexa::protocol {

// One file or folder of a transfer.
struct ManifestItem {
  std::string p;                  // path below the transfer's root, "/"-separated
  std::uint64_t s = 0;            // size in bytes (0 for a folder)
  std::int64_t m = 0;             // modification time, ms since the epoch
  std::optional<std::string> t;   // MIME type
  std::optional<std::uint8_t> d;  // folder marker: written 1; present means a folder

  [[nodiscard]] bool is_dir() const noexcept { return d.has_value(); }
  bool operator==(const ManifestItem&) const = default;
};

// The kinds, numbered as on the wire's list.
enum class ControlKind : std::uint8_t {
  offer,
  manifest,
  manifest_end,
  waiting,
  have,
  accept,
  reject,
  ack,
  file_end,
  missing,
  file_ok,
  end,
  complete,
  pause,
  resume,
  cancel,
  error,
};

// "offer", "manifest-end", ...
[[nodiscard]] std::string_view kind_name(ControlKind kind) noexcept;

// The kinds' fields, named inside Control (Control::Offer, ...). They are
// declared apart so that they are complete types where the variant needs
// them.
namespace ctl {

struct Offer {
  std::uint32_t s = 0;
  std::string id;
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::uint32_t files = 0;
  std::uint32_t chunk = 0;
  bool resume = false;
  bool operator==(const Offer&) const = default;
};
struct Manifest {
  std::uint32_t s = 0;
  std::vector<ManifestItem> items;
  bool operator==(const Manifest&) const = default;
};
struct ManifestEnd {
  std::uint32_t s = 0;
  std::string hash;
  bool operator==(const ManifestEnd&) const = default;
};
struct Waiting {
  std::uint32_t s = 0;
  bool operator==(const Waiting&) const = default;
};
struct Have {
  std::uint32_t s = 0;
  std::uint32_t f = 0;
  std::vector<std::array<std::uint32_t, 2>> r;  // [first, last] chunk ranges, inclusive
  bool done = false;                            // written only when true
  bool operator==(const Have&) const = default;
};
struct Accept {
  std::uint32_t s = 0;
  bool operator==(const Accept&) const = default;
};
struct Reject {
  std::uint32_t s = 0;
  std::string reason;
  bool operator==(const Reject&) const = default;
};
struct Ack {
  std::uint32_t s = 0;
  std::uint32_t f = 0;
  std::uint32_t c = 0;
  bool ok = false;
  bool operator==(const Ack&) const = default;
};
struct FileEnd {
  std::uint32_t s = 0;
  std::uint32_t f = 0;
  std::string root;
  bool operator==(const FileEnd&) const = default;
};
struct Missing {
  std::uint32_t s = 0;
  std::uint32_t f = 0;
  std::vector<std::uint32_t> c;
  bool operator==(const Missing&) const = default;
};
struct FileOk {
  std::uint32_t s = 0;
  std::uint32_t f = 0;
  bool operator==(const FileOk&) const = default;
};
struct End {
  std::uint32_t s = 0;
  bool operator==(const End&) const = default;
};
struct Complete {
  std::uint32_t s = 0;
  bool operator==(const Complete&) const = default;
};
struct Pause {
  std::uint32_t s = 0;
  bool operator==(const Pause&) const = default;
};
struct Resume {
  std::uint32_t s = 0;
  bool operator==(const Resume&) const = default;
};
struct Cancel {
  std::uint32_t s = 0;
  bool operator==(const Cancel&) const = default;
};
struct Error {
  std::uint32_t s = 0;
  std::string code;
  bool operator==(const Error&) const = default;
};

}  // namespace ctl

struct Control {
  using Offer = ctl::Offer;
  using Manifest = ctl::Manifest;
  using ManifestEnd = ctl::ManifestEnd;
  using Waiting = ctl::Waiting;
  using Have = ctl::Have;
  using Accept = ctl::Accept;
  using Reject = ctl::Reject;
  using Ack = ctl::Ack;
  using FileEnd = ctl::FileEnd;
  using Missing = ctl::Missing;
  using FileOk = ctl::FileOk;
  using End = ctl::End;
  using Complete = ctl::Complete;
  using Pause = ctl::Pause;
  using Resume = ctl::Resume;
  using Cancel = ctl::Cancel;
  using Error = ctl::Error;

  // Alternatives in the order of ControlKind.
  using Value = std::variant<Offer, Manifest, ManifestEnd, Waiting, Have, Accept, Reject, Ack,
                             FileEnd, Missing, FileOk, End, Complete, Pause, Resume, Cancel, Error>;

  Value value;

  Control() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Control>)Control(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  [[nodiscard]] ControlKind kind() const noexcept {
    return static_cast<ControlKind>(value.index());
  }
  [[nodiscard]] std::uint32_t stream() const noexcept {
    return std::visit([](const auto& c) { return c.s; }, value);
  }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(&value);
  }

  // Compact JSON: "k" first, then the fields in order.
  [[nodiscard]] std::string serialize() const;
  // Strict: exactly one object (or array of kind and fields), known kind
  // name, every field present once with its exact JSON type; unknown keys
  // skipped; white space only after the value.
  [[nodiscard]] static Result<Control> deserialize(std::string_view text);

  bool operator==(const Control&) const = default;
};

// Lowercase hex SHA-256 over every item's "p\ns\nm\nd\n" (d 0 when absent);
// the MIME type does not count.
[[nodiscard]] std::string manifest_hash(std::span<const ManifestItem> items);

[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace korvexa::protocol
