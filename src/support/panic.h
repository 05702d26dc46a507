// Panics: an exception escaping a thread or command body, an internal
// invariant broken, or std::terminate. The crash trace installs the
// process-wide reporter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmar {

// Where a call was written: std::source_location, or under a clang whose
// builtins libstdc++'s std::source_location does not know (before 15) the
// same from the older builtins.
#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
class SourcePlace {
 public:
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), uint_least32_t line = __builtin_LINE(),
                                       uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourcePlace place;
    place.file_ = file;
    place.line_ = line;
    place.column_ = column;
    return place;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};
#endif

struct PanicInfo {
  std::optional<std::string> message;  // none when the payload was not text
  SourcePlace location;
};

using PanicReporter = std::function<void(const PanicInfo&)>;

// The reporter in force; the default writes one line to standard error.
PanicReporter panic_reporter();
// Replaces the reporter; returns the one it replaced.
PanicReporter set_panic_reporter(PanicReporter reporter);

// Reports a panic on the calling thread. Never throws.
void report_panic(std::optional<std::string> message, SourcePlace location = SourcePlace::current()) noexcept;

// Reports the exception being handled (call inside a catch block).
void report_current_exception(std::string_view context = {}, SourcePlace location = SourcePlace::current()) noexcept;

// The message of the exception being handled, or none when it is not a
// std::exception.
std::optional<std::string> current_exception_message();
std::string describe_current_exception();

// Makes std::terminate report a panic before aborting.
void install_terminate_reporter();

}  // namespace quillmar
