/*
 * Checks that an outbox item is accepted only when stored state backs it: a page item is held
 * against its thread and projection, a Pi-backed item against its thread and session file. Both
 * tests are tables run on one fixture. For each row the loop puts the good state back, lets the
 * row change the files or the item, and compares the answer with an exact string. A row that edits
 * the thread or projection in memory must also save it, because the loop's own save has already
 * happened.
 */
#include "solvan_append_outbox/generation_authority.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pi_session/session_lookups.h"
#include "solvan_append_outbox/authority_fixture.h"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Holds at most one inotify descriptor, open from watch() to opened(), so the two are called in
// pairs. TearDown closes it if a test ends in between.
class GenerationAuthority : public testing::OutboxAuthorityTest {
 public:
  // Flattens the status into one string, so that a row can state success and failure in the same
  // field.
  std::string check(const ordered_json& item) {
    Status checked = validate_outbox_generation_authority(testing::call_home(*app), item);
    return checked ? "ok" : checked.error();
  }

  // Watches `path` for being opened or read; opened() answers afterwards.
  void watch(const fs::path& path) {
    // Non-blocking, because opened() reads when there may be no event at all, and a blocking read
    // would then hang the test.
    watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(::inotify_add_watch(watcher, path.c_str(), IN_OPEN | IN_ACCESS), 0);
  }
  bool opened() {
    char events[4096];
    // A positive count means at least one event was queued. With none, the read fails at once and
    // the answer is false; what the events say does not matter.
    const bool any = ::read(watcher, events, sizeof events) > 0;
    ::close(watcher);
    // Marks the descriptor as closed, so TearDown does not close the same number again.
    watcher = -1;
    return any;
  }
  void TearDown() override {
    if (watcher >= 0) ::close(watcher);
    OutboxAuthorityTest::TearDown();
  }

  int watcher = -1;
};

// `change` gets the fixture and the item after the good state is saved. `afterwards` is optional
// and runs once the answer has been compared, for checks that the answer cannot show.
struct Case {
  const char* name;
  std::function<void(GenerationAuthority&, ordered_json& item)> change;
  std::string expected;
  std::function<void(GenerationAuthority&)> afterwards = nullptr;
};

TEST_F(GenerationAuthority, APageItemAnswersToItsThreadAndProjection) {
  const std::vector<Case> cases = {
      {"as stored", [](auto&, auto&) {}, "ok"},
      {"no such thread", [](auto&, ordered_json& i) { i["threadId"] = "thread-9"; }, "solvan_append_authority_missing"},
      {"another build's thread",
       [](GenerationAuthority& t, auto&) {
         t.thread["runtimeChannel"] = "development";
         t.thread["generations"] = nullptr;  // the channel is judged first
         t.save_thread();
       },
       "This conversation belongs to another Quillmar build: it was made by the development build, and this is the "
       "user build."},
      {"an inactive generation",
       [](GenerationAuthority& t, auto&) {
         // Inactive is still accepted, while the retired status in the next row is not.
         t.thread["generations"][0]["status"] = "inactive";
         t.save_thread();
       },
       "ok"},
      {"a retired generation",
       [](GenerationAuthority& t, auto&) {
         t.thread["generations"][0]["status"] = "retired";
         t.save_thread();
       },
       "solvan_append_thread_authority_mismatch"},
      {"the first of two records of one generation wins",
       [](GenerationAuthority& t, auto&) {
         t.thread["generations"][0]["status"] = "retired";
         // The second record alone would be acceptable. A lookup that went on searching for a
         // usable record would answer ok here.
         t.thread["generations"].push_back(t.generation_record(1, "ready"));
         t.save_thread();
       },
       "solvan_append_thread_authority_mismatch"},
      {"generation 2.0 is not generation 2",
       [](GenerationAuthority& t, ordered_json& i) {
         t.thread["generations"][0]["generation"] = 2.0;
         t.save_thread();
       },
       "solvan_append_authority_missing"},
      {"another Solvan conversation",
       [](GenerationAuthority& t, auto&) {
         t.thread["generations"][0]["solvanConversationId"] = "conversation-9";
         t.save_thread();
       },
       "solvan_append_thread_authority_mismatch"},
      {"no turn",
       [](GenerationAuthority& t, auto&) {
         // A turn that cannot be found is "missing"; a turn that is found but not committed, as in
         // the next two rows, is a "mismatch".
         t.projection["conversation"]["reconciliation"]["turns"][0]["turnId"] = "turn-9";
         t.save_projection();
       },
       "solvan_append_authority_missing"},
      {"harness not committed",
       [](GenerationAuthority& t, auto&) {
         t.projection["conversation"]["reconciliation"]["turns"][0]["harness"]["state"] = "pending";
         t.save_projection();
       },
       "solvan_append_projection_authority_mismatch"},
      {"pi not committed",
       [](GenerationAuthority& t, auto&) {
         // Having no pi part counts as not committed, not as a malformed projection.
         t.projection["conversation"]["reconciliation"]["turns"][0].erase("pi");
         t.save_projection();
       },
       "solvan_append_projection_authority_mismatch"},
      {"another live generation",
       [](GenerationAuthority& t, auto&) {
         // nlohmann::json compares 1.0 and 1 as equal, so this refusal needs a check of the
         // number's type as well as its value.
         t.projection["conversation"]["liveIdentity"]["generation"] = 1.0;
         t.save_projection();
       },
       "solvan_append_projection_authority_mismatch"},
      {"a message differing only in createdAt",
       [](GenerationAuthority& t, auto&) {
         // One millisecond away from the page's stamp, with the text unchanged: createdAt is part
         // of what must match.
         t.projection["conversation"]["messages"][1]["createdAt"] = "2026-01-02T03:04:05.679Z";
         t.save_projection();
       },
       "solvan_append_message_authority_mismatch"},
      {"a message differing in another member",
       [](GenerationAuthority& t, auto&) {
         // The status is not among the compared members, so a message still marked as streaming
         // does not stop the item.
         t.projection["conversation"]["messages"][1]["status"] = "streaming";
         t.save_projection();
       },
       "ok"},
      {"a message the projection lacks",
       [](GenerationAuthority& t, auto&) {
         t.projection["conversation"]["messages"].erase(1);
         t.save_projection();
       },
       "solvan_append_authority_missing"},
      {"no projection file", [](GenerationAuthority& t, auto&) { fs::remove(t.projection_path()); },
       "solvan_append_authority_missing"},
      {"a projection that is not JSON",
       [](GenerationAuthority& t, auto&) { testing::write_file(t.projection_path(), "{"); },
       "solvan_append_authority_invalid"},
      {"a projection without a live identity",
       [](GenerationAuthority& t, auto&) {
         // The file is valid JSON but lacks a required part, which gives the same error as text
         // that does not parse.
         t.projection["conversation"].erase("liveIdentity");
         t.save_projection();
       },
       "solvan_append_authority_invalid"},
      {"a FIFO at the projection path",
       [](GenerationAuthority& t, auto&) {
         // The regular file must go first, since mkfifo fails on an existing path. A plain open of
         // a FIFO for reading waits for a writer, so the check has to answer without waiting, and
         // it answers as if there were no file.
         fs::remove(t.projection_path());
         ASSERT_EQ(::mkfifo(t.projection_path().c_str(), 0600), 0);
       },
       "solvan_append_authority_missing"},
  };
  // Good copies to restore from. They hide the members of the same name, hence the explicit
  // `this->` in the loop.
  const ordered_json thread = this->thread;
  const ordered_json projection = this->projection;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->thread = thread;
    this->projection = projection;
    save_thread();
    // Clears whatever the previous row left at the path, so that the save starts from a fresh
    // regular file.
    fs::remove(projection_path());
    save_projection();
    ordered_json item = page_item();
    c.change(*this, item);
    EXPECT_EQ(check(item), c.expected);
  }
}

TEST_F(GenerationAuthority, APiBackedItemAnswersToItsSession) {
  fs::remove(projection_path());  // never consulted for a Pi-backed item
  // 70,000 bytes with a two-byte character across the 65,536-byte bound.
  const std::string long_answer = std::string(65535, 'a') + "\xc3\xa9" + std::string(70000 - 65537, 'b');
  const std::vector<Case> cases = {
      {"as stored", [](auto&, auto&) {}, "ok"},
      {"another session file in the generation",
       [](GenerationAuthority& t, auto&) {
         // The item still names the real session file, so the two names disagree although the file
         // itself is good.
         t.thread["generations"][0]["piSessionFile"] = t.session_file + ".other";
         t.save_thread();
       },
       "solvan_append_pi_authority_mismatch"},
      {"a file outside both roots",
       [](GenerationAuthority& t, ordered_json& i) {
         // The file is a copy of a good session, and the item and generation both name it, so its
         // location is the only thing left to refuse.
         const std::string outside = (t.state.parent_path() / "outside.jsonl").string();
         fs::copy_file(t.session_file, outside);
         i["piSessionFile"] = outside;
         t.thread["generations"][0]["piSessionFile"] = outside;
         t.save_thread();
         // Set up last, because the copy above opens the file too and would count as an event.
         t.watch(outside);
       },
       "solvan_append_pi_authority_mismatch",
       [](GenerationAuthority& t) { EXPECT_FALSE(t.opened()) << "the file outside the roots was opened"; }},
      {"a session that is no branch",
       [](GenerationAuthority& t, auto&) {
         // The header is good, but the entry's parent does not exist, so the entries do not form a
         // branch.
         testing::write_file(t.session_file, testing::session_header("session-1") +
                                                 "{\"type\":\"message\",\"id\":\"x\","
                                                 "\"parentId\":\"missing\"}\n");
       },
       "solvan_append_pi_session_invalid"},
      {"no spanning turn", [](auto&, ordered_json& i) { i["piUserEntryId"] = "entry-other"; },
       "solvan_append_pi_turn_missing"},
      {"entries reversed",
       [](auto&, ordered_json& i) {
         // Both ids exist in the session, so this row shows that their order counts: the user
         // entry has to come before the assistant entry.
         i["piUserEntryId"] = "entry-assistant";
         i["piAssistantEntryId"] = "entry-user";
       },
       "solvan_append_pi_turn_missing"},
      {"another answer", [](auto&, ordered_json& i) { i["messages"][1]["content"] = "Hi!"; },
       "solvan_append_pi_message_mismatch"},
      {"the page's time stamps",
       [](auto&, ordered_json& i) { i["messages"][0]["createdAt"] = "2026-01-02T03:04:05.678Z"; },
       "solvan_append_pi_message_mismatch"},
      {"a long answer cut to its bound",
       [&](GenerationAuthority& t, ordered_json& i) {
         t.write_session(long_answer);
         // The two-byte character fills offsets 65535 and 65536, so a cut at 65536 bytes would
         // split it. The cut moves back to 65535 bytes, leaving only the run of a.
         i["messages"][1]["content"] = long_answer.substr(0, 65535);
       },
       "ok"},
      {"a long answer whole",
       [&](GenerationAuthority& t, ordered_json& i) {
         // The uncut text is refused even though the session holds exactly that answer; the item
         // has to carry the bounded form.
         t.write_session(long_answer);
         i["messages"][1]["content"] = long_answer;
       },
       "solvan_append_pi_message_mismatch"},
      {"a session that is not UTF-8 after its header",
       [](GenerationAuthority& t, auto&) {
         // The byte 0xff cannot occur in UTF-8. It comes after a good header, so the session
         // passes the header check and fails when the rest is read.
         testing::write_file(t.session_file,
                             testing::exchange_session(kAnswer) + "{\"type\":\"custom\",\"x\":\"\xff\"}\n");
       },
       "solvan_append_pi_session_unavailable"},
      {"a session past its bound (sparse)",
       [](GenerationAuthority& t, auto&) { fs::resize_file(t.session_file, kJournalRecordSessionMaxBytes + 1); },
       "solvan_append_pi_session_unavailable"},
      {"an unreadable session (a FIFO)",
       [](GenerationAuthority& t, auto&) {
         // Its header check refuses it before any read can block.
         fs::remove(t.session_file);
         ASSERT_EQ(::mkfifo(t.session_file.c_str(), 0600), 0);
       },
       "solvan_append_pi_authority_mismatch"},
  };
  const ordered_json thread = this->thread;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->thread = thread;
    save_thread();
    // Some rows leave an enlarged file or a FIFO here; writing into a FIFO without a reader would
    // block.
    fs::remove(session_file);
    write_session(kAnswer);
    ordered_json item = pi_item();
    c.change(*this, item);
    EXPECT_EQ(check(item), c.expected);
    if (c.afterwards) c.afterwards(*this);
  }
}

}  // namespace
}  // namespace quillmar
