// The permission rule of the window, without a display. (WebDriver sessions
// answer capture requests themselves, so window.test.mjs cannot see it.)
#include "window/media_permission.h"

#include <string>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

TEST(MediaPermissionTest, OnlyOurPageGetsTheMicrophoneAlone) {
  const PermissionAsk microphone{true, true, false, false};
  struct Case {
    std::string uri;
    PermissionAsk ask;
    bool granted;
  };
  const Case cases[] = {
      {"quillmar://app/index.html", microphone, true},
      {"quillmar://app/", microphone, true},
      {"quillmar://app/index.html", {true, false, true, false}, false},  // camera
      {"quillmar://app/index.html", {true, true, true, false}, false},   // microphone and camera
      {"quillmar://app/index.html", {true, false, false, true}, false},  // screen
      {"quillmar://app/index.html", {true, true, false, true}, false},
      {"quillmar://app/index.html", {false, false, false, false}, false},  // another kind of request
      {"quillmar://app/index.html", {false, true, false, false}, false},
      {"quillmar://app.evil/index.html", microphone, false},
      {"quillmar://app", microphone, false},
      {"https://example.com/", microphone, false},
      {"", microphone, false},
  };
  for (const Case& c : cases) EXPECT_EQ(grants_permission(c.uri, "quillmar://app", c.ask), c.granted) << c.uri;
}

}  // namespace
}  // namespace quillmar
