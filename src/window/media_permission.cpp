/*
 * Decides purely from the address prefix and request flags, keeping no state.
 */
#include "window/media_permission.h"

namespace quillmar {

bool grants_permission(std::string_view page_uri, std::string_view own_origin, const PermissionAsk& ask) {
  // Without the slash check, an origin ending in :80 would also match :8080.
  bool ours = page_uri.size() > own_origin.size() && page_uri.substr(0, own_origin.size()) == own_origin &&
              page_uri[own_origin.size()] == '/';
  return ours && ask.user_media && ask.audio && !ask.video && !ask.display;
}

}  // namespace quillmar
