/*
 * Reads, bounds, writes and digests the evidence of an ended run, and picks a provider failure out
 * of standard-error lines. The readers check keys and types and leave the bounds to
 * valid_terminal_evidence, so a caller that needs both runs both. The written form leaves out the
 * captured output and its truncation flags, so writing and reading back loses them, and the
 * digest, taken from that form, ignores them. Only ProviderStderrCapture keeps state, from one
 * line to the next.
 */
#include "turn_journal/turn_evidence.h"

#include <array>

#include "support/gcc_quirks.h"
#include "support/hash.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include "turn_identity/journal_identifier.h"

namespace quillmar {
namespace {

// Optional keys of the evidence that still refuse an explicit null.
constexpr std::array<std::string_view, 4> kNonNullOptional = {"stdout", "stderr", "stdoutTruncated", "stderrTruncated"};

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched and the length stays the same.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

bool valid_terminal_evidence(const TurnTerminalEvidence& evidence) {
  // The two streams share one budget: 100000 bytes of stdout with 31072 of stderr is exactly
  // 131072 and passes, and one more byte in either fails. The truncation flags play no part.
  if (evidence.stdout_text.size() > kMaxEvidenceOutputBytes ||
      evidence.stdout_text.size() + evidence.stderr_text.size() > kMaxEvidenceOutputBytes) {
    return false;
  }
  // The length is that of the untrimmed text, in bytes. The content is not parsed as a time.
  if (is_blank(evidence.captured_at) || evidence.captured_at.size() > kMaxCapturedAtBytes) return false;
  // Both optional parts are tested only when present. Evidence with neither, or with both, can be
  // valid.
  if (const auto& failure = evidence.provider_failure) {
    if (is_blank(failure->message) || failure->message.size() > kMaxProviderFailureBytes) return false;
  }
  if (const auto& execution = evidence.pi_execution) {
    for (const std::string* id :
         {&execution->user_entry_id, &execution->assistant_entry_id, &execution->leaf_entry_id}) {
      // Each id is judged alone; the leaf id is not compared with the assistant id here.
      if (!is_journal_identifier(*id, kMaxEntryIdBytes)) return false;
    }
    if (execution->entry_count < 1 || execution->entry_count > kMaxEntryCount) return false;
    // The assistant text may be empty, while the two times must hold at least one byte.
    if (execution->assistant_text.size() > kMaxAssistantTextBytes) return false;
    if (execution->started_at.empty() || execution->committed_at.empty()) return false;
  }
  return true;
}

ordered_json to_ordered_json(const TurnPiExecutionEvidence& execution) {
  // These keys end up inside the digested text, so their names and order affect
  // terminal_evidence_digest as well as the stored form.
  ordered_json out = ordered_json::object();
  out["userEntryId"] = execution.user_entry_id;
  out["assistantEntryId"] = execution.assistant_entry_id;
  out["leafEntryId"] = execution.leaf_entry_id;
  out["entryCount"] = execution.entry_count;
  out["assistantText"] = execution.assistant_text;
  out["assistantTextTruncated"] = execution.assistant_text_truncated;
  out["startedAt"] = execution.started_at;
  out["committedAt"] = execution.committed_at;
  return out;
}

ordered_json to_ordered_json(const TurnProviderFailureEvidence& failure) {
  ordered_json out = ordered_json::object();
  out["message"] = failure.message;
  out["truncated"] = failure.truncated;
  return out;
}

ordered_json to_ordered_json(const TurnTerminalEvidence& evidence) {
  ordered_json out = ordered_json::object();
  out["capturedAt"] = evidence.captured_at;
  // The two absent parts are written differently: no execution gives an explicit null, no provider
  // failure gives no key at all. Changing either would change the digest of otherwise identical
  // evidence.
  out["piExecution"] = evidence.pi_execution ? to_ordered_json(*evidence.pi_execution) : ordered_json(nullptr);
  if (evidence.provider_failure) out["providerFailure"] = to_ordered_json(*evidence.provider_failure);
  return out;
}

Result<TurnPiExecutionEvidence> read_pi_execution_evidence(const ordered_json& value, std::string where) {
  auto r = ObjectReader::exact(
      value,
      {"userEntryId", "assistantEntryId", "leafEntryId", "entryCount", "assistantText", "startedAt", "committedAt"},
      {"assistantTextTruncated"}, std::move(where));
  if (!r) return r.failure();
  // The key may be left out, which reads as false below, but an explicit null is refused. The test
  // comes before any value is read, so this error wins over a wrong type elsewhere in the object.
  if (auto it = value.find("assistantTextTruncated"); it != value.end() && it->is_null()) {
    QUILLMAR_GCC12_STRING_BUILDING_BEGIN
    return fail("`" + r->path("assistantTextTruncated") + "` must be true or false");
    QUILLMAR_GCC12_STRING_BUILDING_END
  }
  // Values are read one by one and the first failure is returned. They move into the result only
  // after every read has succeeded.
  TurnPiExecutionEvidence out;
  auto user = r->string("userEntryId");
  if (!user) return user.failure();
  auto assistant = r->string("assistantEntryId");
  if (!assistant) return assistant.failure();
  auto leaf = r->string("leafEntryId");
  if (!leaf) return leaf.failure();
  auto count = r->uint64("entryCount");
  if (!count) return count.failure();
  auto text = r->string("assistantText");
  if (!text) return text.failure();
  auto truncated = r->optional_boolean("assistantTextTruncated");
  if (!truncated) return truncated.failure();
  auto started = r->string("startedAt");
  if (!started) return started.failure();
  auto committed = r->string("committedAt");
  if (!committed) return committed.failure();
  out.user_entry_id = std::move(*user);
  out.assistant_entry_id = std::move(*assistant);
  out.leaf_entry_id = std::move(*leaf);
  out.entry_count = *count;
  out.assistant_text = std::move(*text);
  out.assistant_text_truncated = truncated->value_or(false);
  out.started_at = std::move(*started);
  out.committed_at = std::move(*committed);
  return out;
}

Result<TurnProviderFailureEvidence> read_provider_failure_evidence(const ordered_json& value, std::string where) {
  // Here the truncation flag is required and has no default, unlike assistantTextTruncated.
  auto r = ObjectReader::exact(value, {"message", "truncated"}, {}, std::move(where));
  if (!r) return r.failure();
  auto message = r->string("message");
  if (!message) return message.failure();
  auto truncated = r->boolean("truncated");
  if (!truncated) return truncated.failure();
  return TurnProviderFailureEvidence{std::move(*message), *truncated};
}

Result<TurnTerminalEvidence> read_terminal_evidence(const ordered_json& value, std::string where) {
  auto r = ObjectReader::exact(
      value, {"capturedAt"},
      {"stdout", "stderr", "stdoutTruncated", "stderrTruncated", "piExecution", "providerFailure"}, std::move(where));
  if (!r) return r.failure();
  // Runs after the key check and before the values are read: with "stdout" null and "capturedAt" a
  // number, the message names stdout.
  for (std::string_view key : kNonNullOptional) {
    if (auto it = value.find(key); it != value.end() && it->is_null()) {
      QUILLMAR_GCC12_STRING_BUILDING_BEGIN
      return fail("`" + r->path(key) + "` must not be null");
      QUILLMAR_GCC12_STRING_BUILDING_END
    }
  }
  TurnTerminalEvidence out;
  auto out_text = r->optional_string("stdout");
  if (!out_text) return out_text.failure();
  auto err_text = r->optional_string("stderr");
  if (!err_text) return err_text.failure();
  auto out_cut = r->optional_boolean("stdoutTruncated");
  if (!out_cut) return out_cut.failure();
  auto err_cut = r->optional_boolean("stderrTruncated");
  if (!err_cut) return err_cut.failure();
  auto captured = r->string("capturedAt");
  if (!captured) return captured.failure();
  // An absent output key and an empty string give the same member, so the two inputs compare equal
  // afterwards.
  out.stdout_text = out_text->value_or("");
  out.stderr_text = err_text->value_or("");
  out.stdout_truncated = out_cut->value_or(false);
  out.stderr_truncated = err_cut->value_or(false);
  out.captured_at = std::move(*captured);

  // Two layers are tested: the result fails for an unacceptable value, and the pointer inside it
  // is null when there is no object to read. Only a real object goes to the nested reader, with
  // its full path so that messages name the inner key from the root.
  auto execution = r->optional_object("piExecution");
  if (!execution) return execution.failure();
  if (*execution != nullptr) {
    auto read = read_pi_execution_evidence(**execution, r->path("piExecution"));
    if (!read) return read.failure();
    out.pi_execution = std::move(*read);
  }
  auto failure = r->optional_object("providerFailure");
  if (!failure) return failure.failure();
  if (*failure != nullptr) {
    auto read = read_provider_failure_evidence(**failure, r->path("providerFailure"));
    if (!read) return read.failure();
    out.provider_failure = std::move(*read);
  }
  return out;
}

Result<TurnTerminalEvidence> parse_terminal_evidence(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return parsed.failure();
  return read_terminal_evidence(*parsed);
}

std::string terminal_evidence_digest(const TurnTerminalEvidence& evidence) {
  // Hashes the rebuilt form, not the text that was read. Input that omitted assistantTextTruncated
  // therefore digests like input that gave false, because the writer always emits the key.
  return sha256_hex(write_compact(to_ordered_json(evidence)));
}

void ProviderStderrCapture::observe(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  if (trimmed.empty()) return;
  std::string lower = ascii_lower(trimmed);
  // Must precede the word search: "Warning: rate limit near" would otherwise match "rate limit"
  // and replace a real failure.
  if (lower.starts_with("warning")) return;
  bool matches = false;
  // Matches anywhere in the line, inside longer words too, so "errors" counts as "error".
  for (std::string_view word : {"error", "failed", "exceeded", "usage limit", "rate limit"}) {
    if (lower.find(word) != std::string::npos) {
      matches = true;
      break;
    }
  }
  // A line that does not match leaves the earlier failure in place. After "Error: A", "retrying"
  // and "request failed", the kept message is "request failed".
  if (!matches) return;
  // Cuts the trimmed line in its original case, since the lower-case copy serves only for
  // matching. The limit is the one valid_terminal_evidence applies to the message.
  BoundedText kept = bounded_utf8(trimmed, kMaxProviderFailureBytes);
  failure_ = TurnProviderFailureEvidence{std::move(kept.text), kept.truncated};
}

}  // namespace quillmar
