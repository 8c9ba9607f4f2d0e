#pragma once
// Results of fallible operations. The error is one of the system's short codes
// ("not-found", "peer-offline") or a short message naming the failed step
// ("connect: timeout"); it is used unchanged in logs, on the wire and towards
// the interface. Exceptions never cross a module boundary.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace korvexa {

struct Error {
  std::string code;
  // The errno behind a failed system call, when there is one (0 otherwise),
  // for callers that tell causes apart ("no-space" from "disk").
  int os = 0;

  bool operator==(const Error& other) const { return code == other.code; }
};

template <class T = void>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string code) {
  return std::unexpected<Error>(Error{std::move(code)});
}

[[nodiscard]] inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// "step: cause", the form of a failure that passes through a named step.
[[nodiscard]] inline std::unexpected<Error> fail(std::string_view step, const Error& cause) {
  std::string text(step);
  text += ": ";
  text += cause.code;
  return std::unexpected<Error>(Error{std::move(text)});
}

}  // namespace korvexa

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, else yields the value (void results yield nothing).
// Not usable inside coroutines: there, test the result and co_return.
#define KX_TRY(expr)                                                       \
  ({                                                                       \
    auto&& kx_try_result_ = (expr);                                        \
    if (!kx_try_result_) return ::korvexa::fail(kx_try_result_.error());  \
    std::move(kx_try_result_).value();                                     \
  })
