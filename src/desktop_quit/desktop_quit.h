// The quit handshake's state: whether a quit was requested and the page
// asked, or the quit confirmed. The menu item that asks, and the event that
// asks the page.
#pragma once

#include <atomic>
#include <string_view>

namespace quillmar {

inline constexpr std::string_view kQuitMenuItemId = "solvan-desktop-quit";
inline constexpr std::string_view kQuitRequestedEvent = "solvan-desktop-quit-requested";

// The quit flag, false at start. Read and written on the main thread only.
struct DesktopQuitState {
  std::atomic<bool> quit_requested{false};
};

}  // namespace quillmar
