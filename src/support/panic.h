// Panics: an exception escaping a thread or command body, an internal
// invariant broken, or std::terminate. The crash trace installs the
// process-wide reporter.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmar {

struct PanicInfo {
  std::optional<std::string> message;  // none when the payload was not text
  std::source_location location;
};

using PanicReporter = std::function<void(const PanicInfo&)>;

// The reporter in force; the default writes one line to standard error.
PanicReporter panic_reporter();
// Replaces the reporter; returns the one it replaced.
PanicReporter set_panic_reporter(PanicReporter reporter);

// Reports a panic on the calling thread. Never throws.
void report_panic(std::optional<std::string> message,
                  std::source_location location = std::source_location::current()) noexcept;

// Reports the exception being handled (call inside a catch block).
void report_current_exception(std::string_view context = {},
                              std::source_location location = std::source_location::current()) noexcept;

// The message of the exception being handled, or none when it is not a
// std::exception.
std::optional<std::string> current_exception_message();
std::string describe_current_exception();

// Makes std::terminate report a panic before aborting.
void install_terminate_reporter();

}  // namespace quillmar
