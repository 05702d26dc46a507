/*
 * These tests check a store that keeps parsed projection documents by the bytes of their text, and
 * the readers that reuse what it keeps. One group compares document pointers: the same pointer
 * means the text was answered from the store, another means it was parsed again. A second group
 * reads a text in pieces after other texts have been kept and compares the outcome with the strict
 * reader's, errors included. The store outlives a single call and is shared by the free functions,
 * so a test or a case that depends on its contents has to empty it first.
 */
#include "conversation_projection/projection_documents.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace quillmar {
namespace {

// The store is emptied on both sides of a test: before, so that documents kept elsewhere cannot
// answer a read here, and after, so that nothing kept here reaches another suite in the same
// process.
class KeptProjections : public ::testing::Test {
 protected:
  void SetUp() override { forget_projection_documents(); }
  void TearDown() override { forget_projection_documents(); }
};

// Both texts have one length, so a lookup that went by size alone would hand the document of `a`
// to `b`.
TEST_F(KeptProjections, TheSameBytesGiveTheKeptDocumentAndOtherBytesTheirOwn) {
  const std::string a = R"({"conversation":{"id":"a"},"n":1})";
  const std::string b = R"({"conversation":{"id":"b"},"n":2})";  // the same length, other bytes
  ASSERT_EQ(a.size(), b.size());
  auto first = parsed_projection(a);
  ASSERT_TRUE(first.ok());
  // A fresh string puts equal bytes at another address, so the match has to come from the content
  // and not from the buffer.
  auto again = parsed_projection(std::string(a));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get()) << "kept, not parsed again";
  auto other = parsed_projection(b);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), first->get());
  // The first star opens the Result and the second the shared pointer. Reading `first` again
  // afterwards shows that parsing `b` left the older document as it was.
  EXPECT_EQ((**other)["conversation"]["id"], "b");
  EXPECT_EQ((**first)["conversation"]["id"], "a");
}

TEST_F(KeptProjections, TextThatIsNotStrictJsonFailsEveryTimeAndIsNotKept) {
  // The four texts are an unclosed object, a repeated key, no text at all and a trailing comma.
  // Each is read twice because a failure that left an entry behind would show only on the second
  // read.
  for (const char* bad : {"{", R"({"a":1,"a":2})", "", "[1,]"}) {
    EXPECT_FALSE(parsed_projection(bad).ok()) << bad;
    EXPECT_FALSE(parsed_projection(bad).ok()) << bad;
  }
}

TEST_F(KeptProjections, AWrittenDocumentIsGivenForItsBytes) {
  const std::string text = R"({"conversation":{"id":"w"}})";
  // The test holds its own pointer to the document it hands over. Getting that very pointer back
  // proves that the text was not parsed again and that the document was not copied.
  auto document = std::make_shared<const ordered_json>(*parse_strict_json(text));
  keep_projection_document(text, document);
  auto read = parsed_projection(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->get(), document.get());
}

TEST_F(KeptProjections, TheMetadataLineIsMadeOncePerTextAndAgainForOtherBytes) {
  int made = 0;
  // The counter tells a line that was made from one that was kept, since the returned strings
  // would be equal either way.
  auto make = [&made](const ordered_json& projection) -> Result<std::string> {
    ++made;
    return projection["conversation"]["id"].get<std::string>();
  };
  const std::string a = R"({"conversation":{"id":"a"}})";
  const std::string b = R"({"conversation":{"id":"b"}})";
  EXPECT_EQ(*projection_metadata_line(a, make), "a");
  EXPECT_EQ(*projection_metadata_line(a, make), "a");
  // Two reads of `a` have run `make` once; the other bytes of `b` then bring the count to 2.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(*projection_metadata_line(b, make), "b");
  EXPECT_EQ(made, 2);
  EXPECT_FALSE(projection_metadata_line("{", make).ok());
}

TEST_F(KeptProjections, OnlyTheLatestFewAreKept) {
  // Holding the pointers keeps the dropped documents alive. Otherwise a new document could be
  // allocated at a freed address and the comparison of pointers would prove nothing.
  std::vector<std::shared_ptr<const ordered_json>> firsts;
  // The bound is inclusive, so one text more than the store holds is parsed. With a limit of 4,
  // for example, the texts n=0 to n=4 go in and n=0 has to leave.
  for (size_t i = 0; i <= kKeptProjectionDocuments; ++i) {
    firsts.push_back(*parsed_projection(R"({"n":)" + std::to_string(i) + "}"));
  }
  // The oldest fell out: its bytes are parsed again into a new document;
  // the latest is still kept.
  EXPECT_NE(parsed_projection(R"({"n":0})")->get(), firsts[0].get());
  // Parsing n=0 again has just added another entry, so this check relies on the store having room
  // for at least two documents.
  EXPECT_EQ(parsed_projection(R"({"n":)" + std::to_string(kKeptProjectionDocuments) + "}")->get(), firsts.back().get());
}

// A stored text of the conversation named by `journey`, `thread` and
// `generation`, saved at `at`.
std::string of_conversation(const std::string& journey, const std::string& thread, int generation,
                            const std::string& at) {
  // The three identity values sit under `liveIdentity`, while `savedAt` lies outside it. Changing
  // only `at` therefore gives other bytes for the same conversation.
  return ordered_json{
      {"conversation",
       {{"liveIdentity", {{"journeyId", journey}, {"harnessConversationId", thread}, {"generation", generation}}}}},
      {"savedAt", at}}
      .dump();
}

TEST_F(KeptProjections, AKeptTextIsDroppedOnceItsConversationMovesOn) {
  // `later` is the text kept after `first`, and `kind` says how it is kept. `first_kept` tells
  // whether reading `first` afterwards must still give the pointer from before.
  struct Case {
    const char* name;
    std::string later;
    KeptProjectionText kind;
    bool first_kept;
  };
  const std::string first = of_conversation("j1", "t1", 1, "1");
  // Each of the three identity parts is changed alone in one case, so leaving any of them out of
  // the comparison would drop `first` wrongly. The last case has no identity to compare and must
  // leave `first` in place.
  const Case cases[] = {
      {"the same conversation stored again", of_conversation("j1", "t1", 1, "2"), KeptProjectionText::stored, false},
      {"a payload sent over it", of_conversation("j1", "t1", 1, "2"), KeptProjectionText::sent, true},
      {"another thread", of_conversation("j1", "t2", 1, "2"), KeptProjectionText::stored, true},
      {"another journey", of_conversation("j2", "t1", 1, "2"), KeptProjectionText::stored, true},
      {"another generation", of_conversation("j1", "t1", 2, "2"), KeptProjectionText::stored, true},
      {"no conversation named", R"({"conversation":{},"savedAt":"2"})", KeptProjectionText::stored, true},
  };
  for (const Case& c : cases) {
    forget_projection_documents();
    // The pointer is held to the end of the case, so a document parsed again cannot take its
    // address and look like the kept one.
    const std::shared_ptr<const ordered_json> kept = *parsed_projection(first);
    // The document is parsed by the strict reader and handed over directly, because
    // `parsed_projection` takes no kind.
    keep_projection_document(c.later, std::make_shared<const ordered_json>(*parse_strict_json(c.later)), c.kind);
    const std::shared_ptr<const ordered_json> later = *parsed_projection(c.later);
    EXPECT_EQ(parsed_projection(first)->get() == kept.get(), c.first_kept) << c.name;
    // Whether `first` was kept or dropped, its bytes must still read as the same content: dropping
    // costs a new parse and never changes the answer.
    EXPECT_EQ(**parsed_projection(first), *parse_strict_json(first)) << c.name;
    EXPECT_EQ(*later, *parse_strict_json(c.later)) << c.name;
  }

  // Sent payloads of one conversation: only the latest stays.
  forget_projection_documents();
  // The two payloads differ only in `savedAt`, so they name one conversation. Keeping the second
  // as sent must push out the first, which a sent payload does not do to a stored text in the
  // cases above.
  const std::string sent1 = of_conversation("j1", "t1", 1, "s1");
  const std::string sent2 = of_conversation("j1", "t1", 1, "s2");
  auto document1 = std::make_shared<const ordered_json>(*parse_strict_json(sent1));
  keep_projection_document(sent1, document1, KeptProjectionText::sent);
  keep_projection_document(sent2, std::make_shared<const ordered_json>(*parse_strict_json(sent2)),
                           KeptProjectionText::sent);
  EXPECT_NE(parsed_projection(sent1)->get(), document1.get());
}

// A projection of `messages` messages and `turns` turns; message `changed`
// (1-based) says so in its text.
ordered_json projection(int messages, int turns, int changed = 0) {
  ordered_json list = ordered_json::array();
  // Counting starts at 1 so that the ids run m1, m2 and so on, and the default `changed` of 0
  // matches no message.
  for (int i = 1; i <= messages; ++i) {
    const std::string k = std::to_string(i);
    // The content carries quotes, closing brackets and a backslash inside a string, so a reader
    // that finds the end of an element by counting brackets has to skip strings and their escapes.
    // The parts add a nested list, a fraction, a boolean and a null.
    list.push_back({{"id", "m" + k},
                    {"content", i == changed ? "changed" : "text \"" + k + "\" with ] and } and \\"},
                    {"parts", {{{"n", i}, {"at", 1.5}, {"ok", true}, {"none", nullptr}}}}});
  }
  ordered_json turn_list = ordered_json::array();
  for (int i = 1; i <= turns; ++i)
    turn_list.push_back({{"turnId", "turn-" + std::to_string(i)}, {"solvan", {{"state", "pending"}}}});
  // The member order matters to the cases that edit the text: `liveIdentity` directly follows
  // `messages`, so the end of the message list can be found as `}],"liveIdentity"` in the compact
  // form.
  return {{"schemaVersion", "0.9.0"},
          {"conversation",
           {{"id", "thread-a"},
            {"messages", list},
            {"liveIdentity", {{"generation", 1}}},
            {"reconciliation", {{"turns", turn_list}, {"checkpoints", ordered_json::object()}}},
            {"terminalAgentActionEvidence", {{"m1", {{"kind", "edit"}}}}}}},
          {"savedAt", "2026-01-03T00:00:00Z"}};
}

// Indenting by two gives the same value in other bytes than `dump()`, which lets a case keep one
// form and read the other.
std::string pretty(const ordered_json& value) { return value.dump(2); }

// `text` with `from` replaced by `to` once.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced, and a `from` that does not occur leaves the text as it
  // was. A case must therefore spell `from` in the form it edits, with a space after the colon for
  // pretty text and none for compact.
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(KeptProjections, ReadingInPiecesGivesWhatTheStrictReaderGives) {
  const std::string base = pretty(projection(6, 3));
  ordered_json window = projection(8, 4);
  // Erasing index 0 twice removes m1 and then m2, so the window holds m3 to m8 while the kept text
  // starts at m1. Elements can then not be matched by position.
  window["conversation"]["messages"].erase(0);
  window["conversation"]["messages"].erase(0);
  ordered_json reordered = projection(6, 3);
  // Indexes 1 and 4 are m2 and m5. The same elements occur in both texts, but the result has to
  // follow the order of the new one.
  std::swap(reordered["conversation"]["messages"][1], reordered["conversation"]["messages"][4]);
  struct Case {
    const char* name;
    std::vector<std::string> kept;
    std::string text;
  };
  // No case states whether its text is valid; the strict reader decides that in the loop. The
  // broken elements stand beside unchanged ones, so reusing the kept ones must not hide the fault.
  // The NUL case gives its length of 8 explicitly, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"nothing kept", {}, base},
      {"the same bytes", {base}, base},
      {"a message and a turn appended", {base}, pretty(projection(7, 4))},
      {"the last message changed", {base}, pretty(projection(6, 3, 6))},
      {"a middle message changed", {base}, pretty(projection(6, 3, 3))},
      {"a window of the later messages", {pretty(projection(8, 4))}, pretty(window)},
      {"messages reordered", {base}, pretty(reordered)},
      {"compact against pretty", {base}, projection(7, 4).dump()},
      {"the closest of several", {projection(6, 3).dump(), base, pretty(projection(2, 1))}, pretty(projection(7, 3))},
      {"no lists", {base}, R"({"conversation":{"id":"a"}})"},
      {"lists that are not lists", {base}, R"({"conversation":{"messages":{},"reconciliation":{"turns":"x"}}})"},
      {"empty lists", {base}, R"({"conversation":{"messages":[ ],"reconciliation":{"turns":[]}}})"},
      {"not an object", {base}, "[1,2]"},
      // Refused, as the strict reader refuses them.
      {"a key repeated in a new message",
       {base},
       with(pretty(projection(7, 3)), "\"id\": \"m7\"", R"("id": "m7", "id": "x")")},
      {"a key repeated beside the lists", {base}, with(base, "\"id\": \"thread-a\"", R"("id": "thread-a", "id": "b")")},
      {"the messages twice", {base}, with(base, "\"liveIdentity\"", R"("messages": [], "liveIdentity")")},
      {"invalid UTF-8 in a new message", {base}, with(pretty(projection(6, 3, 6)), "changed", "ch\xC3\x28nged")},
      {"a control byte in a new turn", {base}, with(pretty(projection(6, 4)), "turn-4", "turn\x01-4")},
      {"a byte order mark", {base}, "\xEF\xBB\xBF" + base},
      {"a NUL byte", {base}, with(base, "thread-a", std::string("thread\0a", 8))},
      {"a trailing comma in the list",
       {base},
       with(projection(6, 3).dump(), "}],\"liveIdentity\"", "},],\"liveIdentity\"")},
      {"two values in one element", {base}, with(projection(6, 3).dump(), "{\"id\":\"m6\"", "1 {\"id\":\"m6\"")},
      {"a bracket of the wrong kind", {base}, with(projection(6, 3).dump(), "\"none\":null}]}", "\"none\":null]]}")},
      {"text after the document", {base}, base + " {}"},
      {"an unterminated string", {base}, base.substr(0, base.size() / 2)},
      {"nesting past the strict bound in a message",
       {base},
       with(projection(6, 3).dump(), "{\"id\":\"m6\"",
            "{\"deep\":" + std::string(600, '[') + std::string(600, ']') + ",\"id\":\"m6\"")},
      {"nesting within the bound but past the pieces'",
       {base},
       with(projection(6, 3).dump(), "{\"id\":\"m6\"",
            "{\"deep\":" + std::string(300, '[') + std::string(300, ']') + ",\"id\":\"m6\"")},
  };
  for (const Case& c : cases) {
    forget_projection_documents();
    // The kept texts are parsed in the order listed, and only the store holds on to their
    // documents.
    for (const std::string& k : c.kept) ASSERT_TRUE(parsed_projection(k).ok()) << c.name;
    Result<ordered_json> pieces = parse_projection_text(c.text);
    Result<ordered_json> whole = parse_strict_json(c.text);
    ASSERT_EQ(pieces.ok(), whole.ok()) << c.name;
    // For a refused text the message must match as well, so a caller cannot tell which of the two
    // readers refused it. There is no value to compare after that.
    if (!whole.ok()) {
      EXPECT_EQ(pieces.error(), whole.error()) << c.name;
      continue;
    }
    EXPECT_TRUE(*pieces == *whole) << c.name;  // the same members in the same order
    // The library's comparison treats 1 and 1.0 as equal, while the written text tells them apart.
    EXPECT_EQ(pieces->dump(), whole->dump()) << c.name;
  }
}

// The outline of `text` as read whole: its lists emptied, their lengths and
// the last turn.
ProjectionOutline outline_of_whole(const ordered_json& whole) {
  ProjectionOutline outline;
  outline.document = whole;
  // Presence is tested before `[]` is used, since `[]` on a mutable object would insert a missing
  // member and change the document. Without a conversation object the outline stays the whole
  // document.
  if (ordered_json* conversation =
          whole.is_object() && whole.contains("conversation") ? &outline.document["conversation"] : nullptr;
      conversation != nullptr && conversation->is_object()) {
    if (conversation->contains("messages") && (*conversation)["messages"].is_array()) {
      // The length has to be read before the next statement empties the list.
      outline.messages = (*conversation)["messages"].size();
      (*conversation)["messages"] = ordered_json::array();
    }
    if (conversation->contains("reconciliation") && (*conversation)["reconciliation"].is_object() &&
        (*conversation)["reconciliation"].contains("turns") && (*conversation)["reconciliation"]["turns"].is_array()) {
      // A reference into the outline's own document, so the assignment of an empty list below
      // edits that document in place. The count and the last turn are copied out before that
      // happens.
      ordered_json& turns = (*conversation)["reconciliation"]["turns"];
      outline.turns = turns.size();
      if (!turns.empty()) outline.last_turn = turns.back();
      turns = ordered_json::array();
    }
  }
  return outline;
}

TEST_F(KeptProjections, AnOutlineIsTheStrictReadingWithoutItsLists) {
  const std::string base = pretty(projection(6, 3));
  ordered_json window = projection(8, 4);
  window["conversation"]["messages"].erase(0);
  ordered_json numbered_last = projection(6, 3);
  // The list now ends in the plain number 7, so the last turn has to be carried as whatever value
  // stands there and not as an object with an id.
  numbered_last["conversation"]["reconciliation"]["turns"].push_back(7);
  struct Case {
    const char* name;
    std::vector<std::string> kept;
    std::string text;
  };
  // The edits concentrate on the last turn and on new elements, because an outline leaves the
  // lists out and could otherwise miss a fault inside them. In the case with `m7` unquoted, six
  // sound messages come before the broken one.
  const Case cases[] = {
      {"nothing kept", {}, base},
      {"the same bytes", {base}, base},
      {"appended, against a compact copy", {projection(6, 3).dump()}, pretty(projection(7, 4))},
      {"a window", {pretty(projection(8, 4))}, pretty(window)},
      {"the last turn changed", {base}, with(base, "\"turn-3\"", "\"turn-3b\"")},
      {"a last turn without an id", {base}, with(base, "\"turnId\": \"turn-3\"", "\"other\": 3")},
      {"a last turn that is no object", {base}, pretty(numbered_last)},
      {"no lists", {base}, R"({"conversation":{"id":"a"}})"},
      {"lists that are not lists", {base}, R"({"conversation":{"messages":{},"reconciliation":{"turns":"x"}}})"},
      {"empty lists", {base}, R"({"conversation":{"messages":[ ],"reconciliation":{"turns":[]}}})"},
      {"not an object", {base}, "[1,2]"},
      {"a repeated key in a new message",
       {base},
       with(pretty(projection(7, 3)), "\"id\": \"m7\"", R"("id": "m7", "id": "x")")},
      {"invalid UTF-8 in a new turn", {base}, with(pretty(projection(6, 4)), "turn-4", "turn\xC3\x28")},
      {"a kept message then a broken one", {base}, with(pretty(projection(7, 3)), "\"id\": \"m7\"", "\"id\": m7")},
      {"text after the document", {base}, base + " 1"},
  };
  for (const Case& c : cases) {
    forget_projection_documents();
    for (const std::string& k : c.kept) ASSERT_TRUE(parsed_projection(k).ok()) << c.name;
    Result<ProjectionOutline> outline = outline_projection_text(c.text);
    Result<ordered_json> whole = parse_strict_json(c.text);
    ASSERT_EQ(outline.ok(), whole.ok()) << c.name;
    if (!whole.ok()) {
      EXPECT_EQ(outline.error(), whole.error()) << c.name;
      continue;
    }
    // The expectation is built from the strict reading of the same text, so counts and last turn
    // need not be written out for each case.
    const ProjectionOutline expected = outline_of_whole(*whole);
    // The dumps are compared so that member order and the way numbers are written count too.
    EXPECT_EQ(outline->document.dump(), expected.document.dump()) << c.name;
    EXPECT_EQ(outline->messages, expected.messages) << c.name;
    EXPECT_EQ(outline->turns, expected.turns) << c.name;
    EXPECT_EQ(outline->last_turn.dump(), expected.last_turn.dump()) << c.name;
  }
}

TEST_F(KeptProjections, AKeptDocumentIsNotChangedByWhatIsMadeFromIt) {
  const std::string base = pretty(projection(6, 3));
  std::shared_ptr<const ordered_json> kept = *parsed_projection(base);
  const std::string before = kept->dump();
  // The first six messages have the same bytes as in the kept text, which makes them candidates
  // for reuse. The edit of m1 below would reach the kept document if the two shared that message.
  Result<ordered_json> next = parse_projection_text(pretty(projection(7, 3)));
  ASSERT_TRUE(next.ok());
  (*next)["conversation"]["messages"][0]["content"] = "edited";
  EXPECT_EQ(kept->dump(), before);
  // The content is unchanged, and the store still answers with the same document and has not
  // replaced it.
  EXPECT_EQ(parsed_projection(base)->get(), kept.get());
}

}  // namespace
}  // namespace quillmar
