#pragma once

// Errors are values: operations that can fail return std::expected<T, E>, where E is the
// module's own error type with a message() holding the system's text.

#include <expected>
#include <type_traits>
#include <utility>

namespace kiv {

template <class T, class E>
using Expected = std::expected<T, E>;

}  // namespace kiv

// KIV_TRY(expr): evaluates `expr` (a std::expected); on failure returns its error from the
// enclosing function (converted to that function's error type), otherwise yields the value.
// Usable as a statement or inside an expression: `auto tokens = KIV_TRY(lex(text));`.
#define KIV_TRY(...)                                                   \
  ({                                                                   \
    auto&& kiv_try_result_ = (__VA_ARGS__);                            \
    if (!kiv_try_result_) [[unlikely]]                                 \
      return ::std::unexpected(::std::move(kiv_try_result_).error());  \
    ::std::move(kiv_try_result_).value();                              \
  })

// KIV_CO_TRY(expr): the same inside a coroutine that returns an expected.
#define KIV_CO_TRY(...)                                                   \
  ({                                                                      \
    auto&& kiv_try_result_ = (__VA_ARGS__);                               \
    if (!kiv_try_result_) [[unlikely]]                                    \
      co_return ::std::unexpected(::std::move(kiv_try_result_).error());  \
    ::std::move(kiv_try_result_).value();                                 \
  })
