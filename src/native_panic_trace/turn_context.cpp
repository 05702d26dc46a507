#include "native_panic_trace/turn_context.h"

#include <atomic>
#include <exception>
#include <optional>

namespace quillmar::native_panic_trace {
namespace {

// What the hook reads: trivially destructible and constant-initialised, so
// reading it never runs a thread_local initialiser and stays valid while the
// thread's other thread_locals are destroyed. Null unless `slot` holds a
// context and is not being changed.
constinit thread_local const PanicTurnContext* published = nullptr;

struct Slot {
  std::optional<PanicTurnContext> context;
  ~Slot() { published = nullptr; }  // before `context` is destroyed
};

thread_local Slot slot;

}  // namespace

void TurnContextSlot::set(PanicTurnContext context) const noexcept {
  published = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.context = std::move(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  published = &*slot.context;
}

void TurnContextSlot::clear() const noexcept {
  published = nullptr;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.context.reset();
}

const PanicTurnContext* TurnContextSlot::peek() const noexcept { return published; }

TurnContextScope::TurnContextScope(PanicTurnContext context) noexcept : exceptions_(std::uncaught_exceptions()) {
  TURN_CONTEXT.set(std::move(context));
}

TurnContextScope::~TurnContextScope() {
  if (std::uncaught_exceptions() <= exceptions_) TURN_CONTEXT.clear();
}

}  // namespace quillmar::native_panic_trace
