/*
 * Sorts a captured exception into a failure kind and message by rethrowing it.
 */
#include "webapi.ds.failure.hpp"

namespace webapi {

TFailureKind FailureKindOf(const std::exception_ptr& Failure, std::string& Message) {
  // Rethrowing a null pointer is undefined, so it ends here.
  if (Failure == nullptr) {
    Message = "no error object";
    return TFailureKind::Unknown;
  }
  try {
    std::rethrow_exception(Failure);
  } catch (const TFailure& e) {
    // Caught before std::exception, its base, which would make it Internal.
    Message = e.what();
    return e.Kind();
  } catch (const std::exception& e) {
    Message = e.what();
    return TFailureKind::Internal;
  } catch (...) {
    Message = "an error that is not an exception object";
    return TFailureKind::Unknown;
  }
}

}  // namespace webapi
