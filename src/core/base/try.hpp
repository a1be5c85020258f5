// Short propagation of std::expected failures.
// TRY(expr) yields the value of a successful result and returns its error otherwise;
// it relies on GNU statement expressions (g++ and clang).
#pragma once

#include <expected>
#include <utility>

#define TRY(expr)                                                             \
  ({                                                                          \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })

// For results without a value (std::expected<void, E>).
#define TRY_VOID(expr)                                                        \
  do {                                                                        \
    auto&& try_result_ = (expr);                                              \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (0)
