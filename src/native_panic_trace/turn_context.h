// The Pi turn a thread serves, for the crash trace. Each thread has its own
// slot, empty on every new thread; only the owning thread sets, clears or
// reads it, so it takes no lock.
#pragma once

#include <string>

namespace quillmar::native_panic_trace {

struct PanicTurnContext {
  std::string journey_id;
  std::string run_id;
  std::string turn_id;
};

// The calling thread's slot. All members act on the calling thread only.
struct TurnContextSlot {
  // Replaces the slot's content (a previous context is dropped).
  void set(PanicTurnContext context) const noexcept;
  // Empties the slot.
  void clear() const noexcept;
  // The context the slot holds, or null when it is empty, being set or
  // cleared at this very moment (a panic inside set or clear), or already
  // destroyed by the thread's exit. Never blocks, allocates or fails. The
  // pointer is valid until the calling thread's next set or clear.
  const PanicTurnContext* peek() const noexcept;
};

inline constexpr TurnContextSlot TURN_CONTEXT{};

// Sets the calling thread's context for its lifetime. Leaving the scope
// normally clears the slot. Leaving it by an exception keeps the context, so
// the report of that exception, given in the catch that stops it (task pool,
// dispatcher, a thread body's own catch), still names the turn; the thread's
// next set or clear replaces it. Meant for a thread that serves one turn, or
// whose turns each start with a set.
class TurnContextScope {
 public:
  explicit TurnContextScope(PanicTurnContext context) noexcept;
  ~TurnContextScope();
  TurnContextScope(const TurnContextScope&) = delete;
  TurnContextScope& operator=(const TurnContextScope&) = delete;

 private:
  int exceptions_;
};

}  // namespace quillmar::native_panic_trace
