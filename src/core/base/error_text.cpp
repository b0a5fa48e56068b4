// The text of a caught failure.
#include "core/base/error_text.h"

namespace pyx {

std::string errorText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace pyx
