// Error values of the sync core.
//
// Every fallible operation returns Result<T>: a value, or an Error. An Error has a
// message (its short form), an optional typed detail that callers can test for
// (an ApiError, a DbError, an OS error code, ...) and an optional cause. Its long
// form, text(), is the message followed by the text of each cause after ": ".
#pragma once

#include <any>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace zorv {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that carries a typed detail beside its message.
  template <class D>
  static Error with_detail(std::string message, D detail) {
    Error e(std::move(message));
    e.detail_ = std::make_shared<const std::any>(std::move(detail));
    return e;
  }

  // An error for an operating-system failure; its detail is the std::error_code.
  static Error from_errno(int err, const std::string& what = {});
  static Error from_code(std::error_code code, const std::string& what = {});

  // A new error whose message is `message` and whose cause is this error.
  Error wrap(std::string message) const& { return Error(std::move(message)).caused_by(*this); }
  Error wrap(std::string message) && {
    return Error(std::move(message)).caused_by(std::move(*this));
  }

  // Sets the cause of the innermost link of this error.
  Error caused_by(Error cause) &&;

  // The short form: the message alone.
  const std::string& message() const { return message_; }
  // The long form: the message followed by each cause after ": ".
  std::string text() const;
  const Error* cause() const { return cause_.get(); }

  // The detail of this link, when it is of type D.
  template <class D>
  const D* detail() const {
    return detail_ ? std::any_cast<D>(detail_.get()) : nullptr;
  }
  // The first detail of type D along the chain, this link first.
  template <class D>
  const D* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const D* d = e->detail<D>()) return d;
    }
    return nullptr;
  }
  // The operating-system error code along the chain, or an empty code.
  std::error_code os_code() const {
    const std::error_code* c = find<std::error_code>();
    return c ? *c : std::error_code();
  }

 private:
  std::string message_;
  std::shared_ptr<const std::any> detail_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace zorv

#define ZORV_CONCAT_INNER(a, b) a##b
#define ZORV_CONCAT(a, b) ZORV_CONCAT_INNER(a, b)

// Returns the error of a Result<void> (or any Result) from the enclosing function.
#define ZORV_TRY(expr)                                                         \
  do {                                                                         \
    auto zorv_try_r_ = (expr);                                                 \
    if (!zorv_try_r_) return ::tl::unexpected(std::move(zorv_try_r_).error()); \
  } while (0)

// `ZORV_ASSIGN_OR_RETURN(auto x, f());` declares x from the value, or returns the error.
#define ZORV_ASSIGN_OR_RETURN(lhs, expr) \
  ZORV_ASSIGN_OR_RETURN_IMPL(ZORV_CONCAT(zorv_try_r_, __LINE__), lhs, expr)
#define ZORV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                         \
  if (!tmp) return ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// The same two for coroutines.
#define ZORV_CO_TRY(expr)                                                         \
  do {                                                                            \
    auto zorv_try_r_ = (expr);                                                    \
    if (!zorv_try_r_) co_return ::tl::unexpected(std::move(zorv_try_r_).error()); \
  } while (0)
#define ZORV_CO_ASSIGN_OR_RETURN(lhs, expr) \
  ZORV_CO_ASSIGN_OR_RETURN_IMPL(ZORV_CONCAT(zorv_try_r_, __LINE__), lhs, expr)
#define ZORV_CO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                            \
  if (!tmp) co_return ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
