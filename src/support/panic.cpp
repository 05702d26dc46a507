/*
 * Keeps one process-wide panic reporter behind a mutex and passes it caught exceptions, broken
 * invariants and terminate calls. The report functions turn the current exception into text, add
 * the context and hand both to whichever reporter is installed. They swallow whatever is thrown on
 * the way, so reporting can't raise a second failure.
 */
#include "support/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace quillmar {
namespace {

std::mutex reporter_mu;

void default_reporter(const PanicInfo& info) {
  std::string line = "Quillmar panicked at " + std::string(info.location.file_name()) + ":" +
                     std::to_string(info.location.line()) + ": " +
                     info.message.value_or("<panic payload was not a string>") + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

PanicReporter& reporter() {
  static PanicReporter r = default_reporter;
  return r;
}

}  // namespace

PanicReporter panic_reporter() {
  std::lock_guard<std::mutex> lock(reporter_mu);
  return reporter();
}

PanicReporter set_panic_reporter(PanicReporter r) {
  std::lock_guard<std::mutex> lock(reporter_mu);
  // An empty function puts the default back, so the stored reporter can always be called.
  PanicReporter previous = std::move(reporter());
  reporter() = r ? std::move(r) : PanicReporter(default_reporter);
  return previous;
}

void report_panic(std::optional<std::string> message, SourcePlace location) noexcept {
  try {
    // The reporter is copied under the lock but runs outside it, so it may itself call
    // set_panic_reporter without deadlocking.
    PanicReporter r = panic_reporter();
    r(PanicInfo{std::move(message), location});
  } catch (...) {
  }
}

std::optional<std::string> current_exception_message() {
  try {
    // Rethrowing is how the type is found; with no exception being handled, this would call
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

std::string describe_current_exception() {
  return current_exception_message().value_or("<panic payload was not a string>");
}

void report_current_exception(std::string_view context, SourcePlace location) noexcept {
  try {
    auto message = current_exception_message();
    if (message && !context.empty()) *message = std::string(context) + ": " + *message;
    report_panic(std::move(message), location);
  } catch (...) {
  }
}

void install_terminate_reporter() {
  std::set_terminate([] {
    // Terminate can also come without an exception, and the rethrow behind the message needs one.
    if (std::current_exception()) {
      report_current_exception("terminate called with an exception");
    } else {
      report_panic(std::string("terminate called"));
    }
    std::abort();
  });
}

}  // namespace quillmar
