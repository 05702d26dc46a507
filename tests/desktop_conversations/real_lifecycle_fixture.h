// Desktop Conversation lifecycles with the real Pi (offline) and the host
// program the build staged, on the real memory.db of ada's home, whose root
// Journey is "home". Crash tests run the operation in a forked child on a
// fresh core and kill it with SIGKILL right after a durable step.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/fake_desktop.h"
#include "conversation_authority/catalog.h"
#include "desktop_conversations/catalog_recovery.h"
#include "desktop_conversations/pending_records.h"
#include "gtest/gtest.h"
#include "main/app_parts.h"
#include "pi_fixture/pi_fixture.h"
#include "solvan_host_bridge/solvan_host_bridge.h"

namespace quillmar::testing {

class RealLifecycleTest : public RealPiAppTest {
 protected:
  void SetUp() override {
    RealPiAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(create_solvan_home());
    BoundHome home = app.bound_home();
    ASSERT_TRUE(home.state_dir().ok()) << home.state_dir().error();
    state = *home.state_dir();
  }

  std::filesystem::path space() const { return state / kConversationSpacesFolder / "home"; }
  std::filesystem::path catalog_file() const { return space() / kCatalogFileName; }
  std::filesystem::path creation_file() const { return space() / kPendingCreationFileName; }
  std::filesystem::path reset_file() const { return space() / kPendingResetFileName; }

  // Runs `call` with the parts of this application and `hooks`.
  template <typename Call>
  auto with_context(Call call, DesktopLifecycleHooks hooks = {}) {
    BoundHome home = app.bound_home();
    DesktopLifecycleContext context = desktop_lifecycle_context(app, home);
    context.hooks = std::move(hooks);
    return call(context);
  }

  Result<ordered_json> load() { return run("load_desktop_conversation_catalog", {{"journeyId", "home"}}); }

  // The host's summaries of the conversations of Journey "home" in
  // memory.db.
  ordered_json journey_conversations() {
    BoundHome home = app.bound_home();
    Result<ordered_json> listed =
        solvan_host_bridge::request({app.states().solvan_host, home}, "listJourneyConversations",
                                    {{"request", {{"journeyId", "home"}, {"limit", 100}}}});
    EXPECT_TRUE(listed.ok()) << listed.error();
    return listed.ok() ? *listed : ordered_json::array();
  }

  // The ids of the conversations of Journey "home" whose session is `file`,
  // as the host reports them from memory.db.
  std::vector<std::string> conversations_of(const std::string& file) {
    BoundHome home = app.bound_home();
    const solvan_host_bridge::HostAccess host{app.states().solvan_host, home};
    std::vector<std::string> found;
    for (const ordered_json& summary : journey_conversations()) {
      Result<ordered_json> inspected = solvan_host_bridge::request(
          host, "inspectConversation", {{"request", {{"conversationId", summary["conversationId"]}}}});
      EXPECT_TRUE(inspected.ok()) << inspected.error();
      if (inspected && (*inspected)["sessionId"] == file) found.push_back(summary["conversationId"]);
    }
    return found;
  }

  // The host's title of conversation `id`.
  std::string conversation_title(const std::string& id) {
    BoundHome home = app.bound_home();
    Result<ordered_json> inspected = solvan_host_bridge::request(
        {app.states().solvan_host, home}, "inspectConversation", {{"request", {{"conversationId", id}}}});
    return inspected && inspected->contains("title") ? (*inspected)["title"].get<std::string>() : "";
  }

  // Runs `call` in a forked child on a fresh core whose lifecycle is killed
  // with SIGKILL right after `step`; true when it died there.
  bool killed_after(std::string_view step,
                    const std::function<void(App& child, const DesktopLifecycleContext& context)>& call) {
    pid_t pid = fork();
    if (pid == 0) {
      FakeDesktop child_desktop;
      App child{child_desktop};
      child.states().solvan_host.resources = app.states().solvan_host.resources;
      BoundHome home = child.bound_home();
      DesktopLifecycleContext context = desktop_lifecycle_context(child, home);
      context.hooks.run_blocking = [](const std::function<void()>& work) { work(); };
      context.hooks.after_step = [step](std::string_view at) {
        if (at == step) ::kill(::getpid(), SIGKILL);
      };
      call(child, context);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::filesystem::path state;
};

}  // namespace quillmar::testing
