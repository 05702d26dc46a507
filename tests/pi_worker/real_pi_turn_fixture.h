// RealPiAppTest with a bound Solvan home and a turn ready to start: the
// authority of "run-1" and its thread document in the home's state folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "main/app_calls.h"
#include "pi_fixture/pi_fixture.h"
#include "pi_worker/turn_fixture.h"

namespace quillmar::testing {

class RealPiTurnTest : public RealPiAppTest {
 protected:
  void SetUp() override {
    RealPiAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::path home = real->temp / "solvan-home";
    std::filesystem::create_directories(home / ".solvan-desktop");
    write_file(home / ".solvan-desktop" / "home.json", marker_text("home-0001"));
    write_file(real->app_data / "runtime-home.v2.json",
               write_pretty(ordered_json{{"homePath", home.string()}, {"schemaVersion", "2.0.0"}}));
    Result<std::filesystem::path> found = home_state_dir(app.homes());
    ASSERT_TRUE(found.ok()) << found.error();
    state = *found;
    authority = turn_authority_in(state, "run-1");
    write_thread_document_in(state, authority);
  }

  // The page's turn events so far, in order.
  std::vector<SeenEvent> events() { return seen_pi_events(desktop); }

  // Waits until the last turn event is "done" or "error"; false when
  // `limit` passed first.
  bool wait_for_turn_end(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<SeenEvent> seen = events();
      if (!seen.empty() && (seen.back().kind == "done" || seen.back().kind == "error")) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Every turn event so far, one line each, for a failure message.
  std::string events_text() {
    std::string all;
    for (const SeenEvent& e : events()) all += e.kind + ": " + e.content.substr(0, 300) + "\n";
    return all;
  }

  std::filesystem::path state;  // the home's state folder
  RunAuthority authority;
};

}  // namespace quillmar::testing
