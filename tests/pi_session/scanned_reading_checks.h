// Checks that the readers of scanned text give what the strict parser and
// the fully parsed branch give. The reference entry below is the projection
// of a parsed line, field by field.
#pragma once

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "pi_session/active_branch.h"
#include "pi_session/transcript.h"
#include "pi_session/transcript_inspection.h"
#include "support/json.h"
#include "support/unicode.h"

namespace quillmar::testing {

// Equal values of equal stored types (an integer 1 is not an unsigned 1),
// keys in the same order.
inline void expect_same_json(const ordered_json& got, const ordered_json& want, const std::string& where = "$") {
  // The library's own comparison treats an integer 1 and an unsigned 1 as equal, so the types are
  // compared first. A fatal failure leaves just this call: the caller's loop goes on with the next
  // member or element.
  ASSERT_EQ(got.type(), want.type()) << where;
  if (got.is_object()) {
    // Equal sizes are needed before the loop, because g is advanced without a check against the
    // end of got.
    ASSERT_EQ(got.size(), want.size()) << where;
    auto g = got.items().begin();
    for (const auto& w : want.items()) {
      // Both objects are walked in step, so the same members in another order fail here at the
      // first key that differs.
      ASSERT_EQ(g.key(), w.key()) << where;
      expect_same_json(g.value(), w.value(), where + "." + w.key());
      ++g;
    }
  } else if (got.is_array()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); ++i) expect_same_json(got[i], want[i], where + "[" + std::to_string(i) + "]");
  } else {
    // Scalars are compared as written text, so two floats match when write_compact prints them
    // alike.
    EXPECT_EQ(write_compact(got), write_compact(want)) << where;
  }
}

// A missing key, a value that is not a string and a holder that is not an object all give nullopt.
// For {"text":2} the key "text" therefore reads as if it were absent.
inline std::optional<std::string> reference_string(const ordered_json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Works on the first line of the entry's visible text. For "ctx sign ◇ sage-2 more" the words
// after the separator are "sage-2" and "more", and the first is the persona. A first word such as
// "Sage" gives nullopt, as capitals are outside the accepted characters.
inline std::optional<std::string> reference_persona(const ordered_json& entry) {
  if (reference_string(entry, "type") != "custom_message" ||
      reference_string(entry, "customType") != "solvan-context") {
    return std::nullopt;
  }
  const std::string text = extract_pi_visible_text(entry);
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  // A carriage return is dropped just where a line feed followed it. The line is shorter than the
  // text exactly when a line feed was found.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view separator = "sign \u25C7 ";
  const size_t at = line.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  // The words are views into text, so the result is copied into a string before text goes out of
  // scope. Nothing but blanks after the separator leaves no words and so no persona.
  const auto words = split_white_space(line.substr(at + separator.size()));
  auto persona_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  if (words.empty() || !std::all_of(words.front().begin(), words.front().end(), persona_char)) return std::nullopt;
  return std::string(words.front());
}

// The branch entry of a parsed session line.
inline PiBranchEntry reference_entry(ordered_json entry) {
  // Stands in for a missing message, so the field reads below give nullopt without a test at each
  // one. It is static because message is a reference to it.
  static const ordered_json kNoMessage = ordered_json::object();
  PiBranchEntry out;
  // The entry must hold a string id: the optional is dereferenced without a check.
  out.id = *reference_string(entry, "id");
  out.parent_id = reference_string(entry, "parentId");
  out.entry_type = reference_string(entry, "type").value_or("unknown");
  const bool has_message = entry.is_object() && entry.contains("message");
  // The entry is not const, so operator[] would insert a null member for an absent key;
  // has_message is tested first to prevent that. A message that is not an object still counts as
  // present, and its text is still extracted.
  const ordered_json& message = has_message ? entry["message"] : kNoMessage;
  out.role = reference_string(message, "role");
  out.visible_text = has_message ? extract_pi_visible_text(message) : std::string();
  out.stop_reason = reference_string(message, "stopReason");
  out.error_message = reference_string(message, "errorMessage");
  out.timestamp = reference_string(entry, "timestamp").value_or("");
  if (message.is_object() && message.contains("content")) out.content = message["content"];
  out.tool_call_id = reference_string(message, "toolCallId");
  out.tool_name = reference_string(message, "toolName");
  // The stored value must be a boolean: "isError":1 leaves the field at its default. On a const
  // object operator[] needs an existing key, hence the contains call before it.
  if (message.is_object() && message.contains("isError") && message["isError"].is_boolean()) {
    out.is_error = message["isError"].get<bool>();
  }
  out.provider = reference_string(message, "provider");
  out.model = reference_string(message, "model");
  out.first_kept_entry_id = reference_string(entry, "firstKeptEntryId");
  out.summary = reference_string(entry, "summary");
  // Read from the entry and not from message, since a custom_message line carries its content at
  // the top level.
  out.solvan_persona = reference_persona(entry);
  return out;
}

// Uses non-fatal checks so that one run reports each differing field, labelled with the expected
// id.
inline void expect_same_entry(const PiBranchEntry& got, const PiBranchEntry& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.parent_id, want.parent_id) << want.id;
  EXPECT_EQ(got.entry_type, want.entry_type) << want.id;
  EXPECT_EQ(got.role, want.role) << want.id;
  EXPECT_EQ(got.visible_text, want.visible_text) << want.id;
  EXPECT_EQ(got.stop_reason, want.stop_reason) << want.id;
  EXPECT_EQ(got.error_message, want.error_message) << want.id;
  EXPECT_EQ(got.timestamp, want.timestamp) << want.id;
  expect_same_json(got.content, want.content, want.id + ".content");
  EXPECT_EQ(got.tool_call_id, want.tool_call_id) << want.id;
  EXPECT_EQ(got.tool_name, want.tool_name) << want.id;
  EXPECT_EQ(got.is_error, want.is_error) << want.id;
  EXPECT_EQ(got.provider, want.provider) << want.id;
  EXPECT_EQ(got.model, want.model) << want.id;
  EXPECT_EQ(got.first_kept_entry_id, want.first_kept_entry_id) << want.id;
  EXPECT_EQ(got.summary, want.summary) << want.id;
  EXPECT_EQ(got.solvan_persona, want.solvan_persona) << want.id;
}

// The branch read from the file at `path` line by line is the one of its
// whole text, or fails with the same error.
inline void expect_file_branch_matches(const std::filesystem::path& path, const std::string& name) {
  Result<std::string> whole = read_dedicated_pi_session_text(path);
  // A failed read is carried over as the expected result, so read errors and projection errors are
  // compared in the same way below.
  Result<std::vector<PiBranchEntry>> want =
      whole ? project_active_pi_branch_texts(*whole) : Result<std::vector<PiBranchEntry>>(whole.failure());
  Result<std::vector<PiBranchEntry>> got = read_dedicated_pi_branch_texts(path);
  // The text after the assertion is built just when the two outcomes differ, so exactly one side
  // holds an error and that one is printed.
  ASSERT_EQ(got.ok(), want.ok()) << name << ": " << (got ? want.error() : got.error());
  if (!got) {
    EXPECT_EQ(got.error(), want.error()) << name;
    return;
  }
  ASSERT_EQ(got->size(), want->size()) << name;
  for (size_t i = 0; i < got->size(); ++i) expect_same_entry((*got)[i], (*want)[i]);
}

// project_active_pi_branch against the reference entry of each branch line.
inline void expect_branch_matches_parsed_lines(std::string_view text) {
  // The lines are views into text, which must outlive them.
  Result<std::vector<std::string_view>> lines = active_pi_branch_lines(text);
  Result<std::vector<PiBranchEntry>> branch = project_active_pi_branch(text);
  ASSERT_EQ(lines.ok(), branch.ok());
  if (!lines) {
    EXPECT_EQ(lines.error(), branch.error());
    return;
  }
  // Entry i is paired with line i below, so the counts must agree before indexing.
  ASSERT_EQ(lines->size(), branch->size());
  for (size_t i = 0; i < lines->size(); ++i) {
    Result<ordered_json> parsed = parse_written_json((*lines)[i]);
    ASSERT_TRUE(parsed.ok()) << (*lines)[i];
    expect_same_entry((*branch)[i], reference_entry(std::move(*parsed)));
  }
}

// inspect_pi_transcript_text against the inspection of the reference branch,
// in both scopes; failures with the same text.
inline void expect_text_inspection_matches(std::string_view text) {
  // The scope is the one thing that differs between the two rounds; the expected branch is rebuilt
  // in each because the inspection takes it by move.
  for (PiTranscriptScope scope : {PiTranscriptScope::Complete, PiTranscriptScope::CurrentSegment}) {
    Result<DedicatedPiTranscriptInspection> got = inspect_pi_transcript_text(text, scope);
    Result<std::vector<std::string_view>> lines = active_pi_branch_lines(text);
    // Selecting the branch is the one step allowed to fail: the inspection must fail exactly when
    // active_pi_branch_lines does.
    ASSERT_EQ(got.ok(), lines.ok());
    if (!got) {
      EXPECT_EQ(got.error(), lines.error());
      continue;
    }
    std::vector<PiBranchEntry> reference;
    for (std::string_view line : *lines) reference.push_back(reference_entry(*parse_written_json(line)));
    // Comparing the JSON form covers the whole inspection, with key order and stored number types,
    // without naming its fields here.
    expect_same_json(to_ordered_json(std::move(*got)),
                     to_ordered_json(inspect_pi_transcript_branch(std::move(reference), scope)));
  }
}

}  // namespace quillmar::testing
