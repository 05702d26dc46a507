/*
 * Holds the operations on a running Pi child and the bell that wakes its supervisor. Three flags
 * steer the writes: whether input is open, whether an RPC line has gone out, and whether the turn
 * has settled. Ordinary RPC lines have to come first, since steering is held back until one was
 * written.
 */
#include "pi_process_registry/pi_child_process.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quillmar {
namespace {

constexpr const char* kRpcInputUnavailable = "Pi RPC stdin is unavailable.";
constexpr const char* kNotAcceptingSteering = "The targeted Pi invocation is not accepting Steering.";

// A failed system call of the child as the operating system's text alone.
Error system_failure(const Error& error) { return Error{system_text(error), error.kind, error.os_error}; }

}  // namespace

// Non-blocking, so ringing a full counter or quieting an unrung bell returns at once.
SupervisorBell::SupervisorBell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void SupervisorBell::ring() {
  if (!fd_.valid()) return;
  uint64_t one = 1;
  // A full counter is still readable: a lost increment loses nothing.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void SupervisorBell::quiet() {
  if (!fd_.valid()) return;
  // One read takes the whole counter back to zero, so several rings before it make a single
  // wake-up.
  uint64_t count;
  (void)!::read(fd_.get(), &count, sizeof count);
}

// A child outside Solvan mode gets no RPC, so its input is closed at once and it reads end of file
// instead of waiting.
PiChildProcess::PiChildProcess(ChildProcess process, bool solvan)
    : child(std::move(process)), rpc_input_open(solvan), solvan_mode(solvan) {
  if (!solvan) child.close_stdin();
}

Status pi_child_kill(PiChildProcess& child) {
  if (Status killed = child.child.kill(SIGKILL); !killed) return system_failure(killed.failure());
  return {};
}

// The flag is cleared along with the pipe, so later writes fail with a clear message before they
// reach the closed input.
Status pi_child_close_input(PiChildProcess& child) {
  child.child.close_stdin();
  child.rpc_input_open = false;
  return {};
}

Result<bool> pi_child_read_settled(PiChildProcess& child) { return child.settled.load(); }

Result<std::optional<ExitStatus>> pi_child_exit_poll(PiChildProcess& child) { return child.child.try_wait(); }

// The written flag is set after a successful write and is not cleared on a later failure.
Status pi_child_rpc_write(PiChildProcess& child, std::string_view line) {
  if (!child.rpc_input_open) return fail(kRpcInputUnavailable);
  Status written = child.child.write_stdin(line);
  if (!written.ok()) return system_failure(written.failure());
  child.rpc_line_written = true;
  return {};
}

// There are three outcomes: an error when steering is refused or the write fails, an empty
// optional when no RPC line has gone out yet and so nothing was written, and the response table
// when the line was sent.
Result<std::optional<std::shared_ptr<PiRpcResponseTable>>> pi_child_steering_write(PiChildProcess& child,
                                                                                   std::string_view line) {
  if (!child.solvan_mode || child.settled.load()) return fail(kNotAcceptingSteering);
  if (!child.rpc_line_written) return std::optional<std::shared_ptr<PiRpcResponseTable>>();
  if (!child.rpc_input_open) return fail(kRpcInputUnavailable);
  Status written = child.child.write_stdin(line);
  if (!written.ok()) return system_failure(written.failure());
  return std::optional<std::shared_ptr<PiRpcResponseTable>>(child.responses);
}

// Uses try_lock so that measuring does not wait behind a holder of the child's lock. A held or
// poisoned lock gives Unknown, which says nothing about the child itself.
ChildLiveness measure_child_liveness(const PiChildHandle& handle) {
  ChildLock::Guard guard = handle->lock.try_lock();
  if (!guard.owns_lock() || guard.poisoned()) return ChildLiveness::Unknown;
  std::optional<ExitStatus> status = handle->child.try_wait();
  if (!status) return ChildLiveness::Running;
  // try_wait reports a pid reaped elsewhere as code -1: the poll failed.
  return status->code == -1 && status->signal == 0 ? ChildLiveness::Unknown : ChildLiveness::Exited;
}

}  // namespace quillmar
