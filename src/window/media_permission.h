// Which permission requests of the page the window grants: our own page may
// use the microphone for dictation, and nothing else is ever granted.
#pragma once

#include <string_view>

namespace quillmar {

struct PermissionAsk {
  bool user_media = false;  // a request for capture devices
  bool audio = false;       // a microphone
  bool video = false;       // a camera
  bool display = false;     // the screen
};

// True only for a capture request for the microphone alone from a page
// loaded from `own_origin`.
bool grants_permission(std::string_view page_uri, std::string_view own_origin, const PermissionAsk& ask);

}  // namespace quillmar
