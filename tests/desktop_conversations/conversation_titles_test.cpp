/*
 * Checks how conversation titles are brought to normal form, measured and compared for clashes.
 * The plain tests pass a title straight to the normaliser or to the catalog check, which needs no
 * host. The AssociatedTitles tests add the conversations a scripted host lists for the Journey, so
 * each one scripts the host's answer, or its failure, before judging a title. Both judge helpers
 * turn success into an empty string, so one comparison covers acceptance and the exact refusal
 * text.
 */
#include "desktop_conversations/conversation_titles.h"

#include <optional>
#include <string>

#include "conversation_authority/catalog_fixture.h"
#include "gtest/gtest.h"
#include "journey_ids/journey_ids.h"
#include "main/app_calls.h"
#include "solvan_host_bridge/scripted_host_fixture.h"

namespace quillmar {
namespace {

using testing::catalog_entry;
using testing::catalog_generation;
using testing::catalog_of;

// With a piece of one character, times counts characters rather than bytes: 160 two-byte letters
// make 320 bytes.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ConversationTitles, NormalFormAndLength) {
  struct Case {
    std::string title;
    std::string normal;
    bool fits;
  };
  // The third row puts five white space characters in a row (CR, LF, U+00A0, U+2003, U+3000),
  // which become a single blank. The limit is 160 characters, not bytes: 160 two-byte letters fit
  // and 161 euro signs do not. The last row is 164 characters as typed but fits, because the outer
  // blanks go before the length is judged.
  const Case cases[] = {
      {"  Plan\tfor\nQ3  ", "Plan for Q3", true},
      {"Plan for Q3", "Plan for Q3", true},
      {"a\r\n\xC2\xA0\xE2\x80\x83\xE3\x80\x80z", "a z", true},
      {" \t\xC2\xA0 \xC2\xA0", "", false},
      {"", "", false},
      {repeat("\xC3\xA9", 160), repeat("\xC3\xA9", 160), true},  // 320 bytes
      {repeat("\xE2\x82\xAC", 161), repeat("\xE2\x82\xAC", 161), false},
      {"  " + repeat("x", 160) + "  ", repeat("x", 160), true},
  };
  for (const Case& c : cases) {
    const std::string normal = normalized_conversation_title(c.title);
    EXPECT_EQ(normal, c.normal) << c.title;
    // Normalising a second time must change nothing, or a stored title could drift each time it is
    // processed.
    EXPECT_EQ(normalized_conversation_title(normal), normal) << c.title;
    EXPECT_EQ(conversation_title_fits(normal), c.fits) << c.title;
  }
}

TEST(ConversationTitles, CatalogClashesIgnoreCaseAndInnerWhiteSpaceOnly) {
  struct Case {
    std::string stored;
    std::string title;
    bool clash;
  };
  // The two Greek rows differ only in the stored last letter. A capital sigma that ends a word
  // lowers to the final form, so it matches the first stored title and not the second. Case
  // folding, which maps both small sigmas to one letter, would make the second row clash as well.
  const Case cases[] = {
      {"plan  FOR q3", "  Plan\tfor\nQ3  ", true},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},                                 // été, ÉTÉ
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", true},   // οδος, ΟΔΟΣ
      {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", false},  // οδοσ, ΟΔΟΣ
      {"Plan for Q3", "Plan for Q3.", false},
      {"cafe\xCC\x81", "caf\xC3\xA9", false},  // no Unicode normalisation
  };
  for (const Case& c : cases) {
    ordered_json entry = catalog_entry();
    entry["title"] = c.stored;
    // The title goes in as typed, so the check itself has to bring both sides to a comparable
    // form.
    Status checked = ensure_unique_desktop_conversation_title(catalog_of({entry}), c.title, std::nullopt);
    EXPECT_EQ(checked.ok() ? "" : checked.error(), c.clash ? std::string(kDesktopTitleTaken) : "") << c.title;
  }
}

TEST(ConversationTitles, CatalogCheckSkipsTheExcludedEntryAndEntriesWithoutAnId) {
  ordered_json own = catalog_entry("conversation-a", "thread-a");
  ordered_json nameless = catalog_entry("conversation-b", "thread-b");
  nameless["title"] = "Roses";
  // An entry without an id must not be mistaken for one that can be compared when nothing is
  // excluded; the two "roses" checks below show both outcomes.
  nameless.erase("conversationId");
  ordered_json untitled = catalog_entry("conversation-c", "thread-c");
  // A title that is not a string takes no part in the comparison: the number 7 does not clash with
  // the text "7".
  untitled["title"] = 7;
  const ordered_json catalog = catalog_of({own, nameless, untitled});
  auto judge = [&](const std::string& title, std::optional<std::string_view> excluded) {
    Status checked = ensure_unique_desktop_conversation_title(catalog, title, excluded);
    return checked.ok() ? std::string() : checked.error();
  };
  const std::string taken(kDesktopTitleTaken);
  EXPECT_EQ(judge("NOTES", std::nullopt), taken);
  EXPECT_EQ(judge("NOTES", "conversation-a"), "");
  EXPECT_EQ(judge("roses", std::nullopt), "");  // no id equals no exclusion
  EXPECT_EQ(judge("roses", "conversation-a"), taken);
  EXPECT_EQ(judge("7", std::nullopt), "");
  // A catalog object with no entries member has nothing to clash with, so the title is accepted.
  EXPECT_EQ(ensure_unique_desktop_conversation_title(ordered_json::object(), "Notes", std::nullopt).ok(), true);
}

// ---- With the Journey's Solvan conversations, from a scripted host ----

class AssociatedTitles : public testing::ScriptedHostTest {
 protected:
  // Without a title the member is left out altogether, which is a different input from an empty
  // string.
  static ordered_json listed(const std::string& id, std::optional<std::string> title) {
    ordered_json item = {{"conversationId", id}, {"journeyId", "journey-1"}, {"messageCount", 2}};
    if (title) item["title"] = *title;
    return item;
  }

  // desktop and solvan name the conversation being renamed on either side; both stay empty for a
  // creation.
  std::string judge(const ordered_json& catalog, const std::string& title, std::optional<std::string_view> desktop,
                    std::optional<std::string_view> solvan, const std::string& journey = "journey-1") {
    Status checked =
        ensure_unique_associated_conversation_title(testing::host_call(app), journey, catalog, title, desktop, solvan);
    return checked.ok() ? std::string() : checked.error();
  }

  // Two separate messages let a test tell which side holds the clashing title.
  const std::string desktop_taken{kDesktopTitleTaken};
  const std::string taken{kAssociatedTitleTaken};
};

TEST_F(AssociatedTitles, EachCallerExcludesWhatItRenames) {
  host.answer("listJourneyConversations",
              ordered_json::array({listed("solvan-garden-1", "Garden plan"), listed("solvan-roses-1", "Roses")}));
  const ordered_json catalog = catalog_of({catalog_entry()});  // "Notes"
  struct Case {
    const char* caller;
    std::string title;
    std::optional<std::string_view> desktop;
    std::optional<std::string_view> solvan;
    std::string expected;
  };
  // An exclusion lifts only the clash with the renamed conversation itself. With solvan-garden-1
  // excluded, "garden plan" passes, while "Roses" still meets solvan-roses-1 and "Notes" still
  // meets the catalog entry.
  const Case cases[] = {
      {"creation: a Desktop Conversation's title", "notes", std::nullopt, std::nullopt, desktop_taken},
      {"creation: a Solvan conversation's title", "GARDEN  plan", std::nullopt, std::nullopt, taken},
      {"creation: a new title", "Compost", std::nullopt, std::nullopt, ""},
      {"desktop rename: its own title", "NOTES", "conversation-a", std::nullopt, ""},
      {"desktop rename: a Solvan conversation's title", "roses", "conversation-a", std::nullopt, taken},
      {"solvan rename: its own title", "garden plan", std::nullopt, "solvan-garden-1", ""},
      {"solvan rename: another's title", "Roses", std::nullopt, "solvan-garden-1", taken},
      {"solvan rename: a Desktop Conversation's title", "Notes", std::nullopt, "solvan-garden-1", desktop_taken},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(catalog, c.title, c.desktop, c.solvan), c.expected) << c.caller;
  for (const ordered_json& request : host.requests()) {
    // The request is the same for each row: neither the title nor the exclusions are sent, so the
    // comparison happens on this side.
    EXPECT_EQ(write_compact(request["params"]["request"]), R"({"journeyId":"journey-1","limit":100})");
  }

  // Creation's second check, when it publishes, is the catalog alone.
  const size_t asked = host.requests().size();
  // "Roses" is taken on the host, yet it passes here, and the unchanged request count shows that
  // the host was not asked.
  EXPECT_TRUE(ensure_unique_desktop_conversation_title(catalog, "Roses", std::nullopt).ok());
  EXPECT_EQ(host.requests().size(), asked);
}

TEST_F(AssociatedTitles, ConversationsOfAnyGenerationNeverClashThroughTheHostList) {
  ordered_json entry = catalog_entry();
  entry["authority"]["activeGeneration"] = 2;
  // Both the retired and the active generation must keep their Solvan conversations out of the
  // comparison, not just the active one.
  entry["authority"]["generations"] =
      ordered_json::array({catalog_generation(1, "inactive"), catalog_generation(2, "ready")});
  host.answer("listJourneyConversations",
              ordered_json::array({listed("solvan-thread-a-1", "Old plan"), listed("solvan-thread-a-2", "New plan")}));
  EXPECT_EQ(judge(catalog_of({entry}), "old plan", std::nullopt, std::nullopt), "");
  EXPECT_EQ(judge(catalog_of({entry}), "new plan", std::nullopt, std::nullopt), "");
  // The same host list without the catalog entry does clash, so it is the entry's generations that
  // lift the clash above.
  EXPECT_EQ(judge(catalog_of({}), "old plan", std::nullopt, std::nullopt), taken);
}

TEST_F(AssociatedTitles, AnUntitledSolvanConversationIsTitledUntitledConversation) {
  host.answer("listJourneyConversations",
              ordered_json::array({listed("solvan-blank-1", std::nullopt), listed("solvan-blank-2", "")}));
  EXPECT_EQ(judge(catalog_of({}), "untitled  CONVERSATION", std::nullopt, std::nullopt), taken);
  // With solvan-blank-1 excluded, the clash comes from solvan-blank-2, so an empty title counts as
  // untitled just as an absent one does.
  EXPECT_EQ(judge(catalog_of({}), "untitled  CONVERSATION", std::nullopt, "solvan-blank-1"), taken);
  EXPECT_EQ(judge(catalog_of({}), "Untitled", std::nullopt, std::nullopt), "");
}

TEST_F(AssociatedTitles, NoTitleIsAcceptedWithoutTheHost) {
  // The Journey id is judged first, so a bad one never turns into a request.
  EXPECT_EQ(judge(catalog_of({}), "Compost", std::nullopt, std::nullopt, "journey/1"), kJourneyIdUnsupported);
  EXPECT_TRUE(host.requests().empty());

  // When the host refuses to list, the title cannot be shown to be free, so the check has to fail
  // rather than fall back to the catalog.
  host.refuse("listJourneyConversations", "ConversationCallRejectedError", "unknown_journey");
  EXPECT_NE(judge(catalog_of({}), "Compost", std::nullopt, std::nullopt), "");
}

TEST_F(AssociatedTitles, AnUnreachableHostFailsTheCheck) {
  // Failing the lookup of the runtime folder keeps the host from starting at all, unlike the
  // refusal above, which comes from a running host.
  app.states().solvan_host.resources = []() -> Result<std::filesystem::path> {
    return fail("The Solvan host runtime folder is missing.");
  };
  std::string unreachable = judge(catalog_of({}), "Compost", std::nullopt, std::nullopt);
  EXPECT_NE(unreachable, "");
  // The caller must be able to tell a failed check from a title that really is taken.
  EXPECT_NE(unreachable, taken);
}

}  // namespace
}  // namespace quillmar
