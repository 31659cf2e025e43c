/*
 * Turns the exception that ended a task into the Error its JoinSet hands back.
 */
#include "runtime/join_set.h"

#include <boost/system/system_error.hpp>

namespace zorv::runtime {

namespace detail {

Error task_error(std::exception_ptr e, bool aborted) {
  try {
    // Rethrowing recovers the exception's type. system_error derives from std::exception, so its
    // handler must come first.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // Both conditions are needed: an operation_aborted without abort_all(), say from a timer the
    // task cancelled itself, counts as an ordinary failure.
    if (aborted && err.code() == asio::error::operation_aborted) {
      return Error::with_detail("the task was cancelled",
                                TaskFailure{TaskFailure::Kind::cancelled});
    }
    return Error::with_detail(std::string("the task failed with an exception: ") + err.what(),
                              TaskFailure{TaskFailure::Kind::exception});
  } catch (const std::exception& err) {
    return Error::with_detail(std::string("the task failed with an exception: ") + err.what(),
                              TaskFailure{TaskFailure::Kind::exception});
  } catch (...) {
    return Error::with_detail("the task failed with an exception of an unknown type",
                              TaskFailure{TaskFailure::Kind::exception});
  }
}

}  // namespace detail

}  // namespace zorv::runtime
