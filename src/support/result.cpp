#include "support/result.h"

#include <string.h>

namespace quillmar {

std::string system_text(int error) {
  // The GNU strerror_r: thread-safe, and the same text as strerror.
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string system_text(const Error& error) { return error.os_error != 0 ? system_text(error.os_error) : error.text; }

}  // namespace quillmar
