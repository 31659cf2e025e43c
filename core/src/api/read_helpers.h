// Small pieces shared by the readers of reply records.
#pragma once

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

}  // namespace zorv::api
