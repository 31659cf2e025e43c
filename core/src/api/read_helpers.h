// Small pieces shared by the readers of reply records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/json_read.h"

namespace zorv::api {

// A handler for a key holding a sub-record (or list) read by `read`.
template <class T, class F>
json::RecordReader::Handler into(T& out, F read) {
  return [&out, read](const json::Value& x) -> Result<void> {
    ZORV_ASSIGN_OR_RETURN(out, read(x));
    return {};
  };
}

// A reply body of one required key holding a value read by `read`; `record` names the
// reply in reading failures.
template <class F>
auto read_wrapped(std::string_view body, std::string record, std::string key, F read)
    -> decltype(read(json::Value{})) {
  return json::read_body(body, [&](const json::Value& v) -> decltype(read(json::Value{})) {
    typename decltype(read(json::Value{}))::value_type out{};
    json::RecordReader r(record);
    r.required(key, into(out, read));
    ZORV_TRY(r.read(v));
    return out;
  });
}

// The same for a list whose elements are read by `read_one`.
template <class T, class F>
Result<std::vector<T>> read_wrapped_list(std::string_view body, std::string record, std::string key,
                                         F read_one) {
  return read_wrapped(body, std::move(record), std::move(key),
                      [&](const json::Value& x) { return json::read_list<T>(x, read_one); });
}

}  // namespace zorv::api
