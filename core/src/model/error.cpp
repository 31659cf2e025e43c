/*
 * Builds errors from system codes and links them into chains of causes, which copies of an error
 * share.
 */
#include "model/error.h"

namespace zorv {

Error Error::from_errno(int err, const std::string& what) {
  return from_code(std::error_code(err, std::generic_category()), what);
}

Error Error::from_code(std::error_code code, const std::string& what) {
  std::string msg = code.message();
  // Like the OS's own wording plus its number, so logs name the exact failure.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    msg += " (os error " + std::to_string(code.value()) + ")";
  }
  Error e = with_detail(std::move(msg), code);
  // The system's wording becomes the cause, and find still reaches its code there.
  if (!what.empty()) return std::move(e).wrap(what);
  return e;
}

Error Error::caused_by(Error cause) && {
  if (!cause_) {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }
  // The cause is const and may be shared, so a copy is extended: `a: b` caused by `c` becomes `a:
  // b: c`, and other holders keep `a: b`.
  Error inner = *cause_;
  cause_ = std::make_shared<const Error>(std::move(inner).caused_by(std::move(cause)));
  return std::move(*this);
}

std::string Error::text() const {
  std::string out = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

}  // namespace zorv
