#pragma once
// Blocking work whose own failure is a result: the function runs on the
// blocking pool, and an exception out of it (the task failed) becomes an
// error, so callers need not catch.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "rt/runtime.hpp"

namespace korvexa::rt {

// What fn returns, or "<step>: " and the exception's text. `step` is a
// literal; pass fn as a named variable, since GCC 12 destroys a lambda
// temporary inside a co_await expression twice.
template <class F>
auto blocking_result(const char* step, F fn) -> awaitable<Result<std::invoke_result_t<F&>>> {
  std::string failure;
  try {
    co_return co_await blocking(std::move(fn));
  } catch (const std::exception& ex) {
    failure = ex.what();
  } catch (...) {
    failure = "failed";
  }
  co_return fail(std::string(step) + ": " + failure);
}

}  // namespace korvexa::rt
