/*
 * Checks a turn's journal identity and converts it to and from JSON. Text goes through the strict
 * parser and then the object reader, which tests keys and types only. Version, range and
 * identifier rules are a separate test, so a successful read can still yield an authority that
 * is_valid_turn_journal_authority refuses. No state is kept between calls.
 */
#include "turn_identity/turn_journal_authority.h"

#include <initializer_list>

#include "turn_identity/journal_identifier.h"

namespace quillmar {

bool is_valid_turn_journal_authority(const TurnJournalAuthority& a) {
  if (a.schema_version != kTurnJournalAuthorityVersion) return false;
  // Both ends are allowed: 1 and 1000000000 pass, while 1000000001 and the struct's default of 0
  // fail.
  if (a.generation < kJournalGenerationMin || a.generation > kJournalGenerationMax) return false;
  for (const std::string* id :
       {&a.journey_id, &a.run_id, &a.turn_id, &a.thread_id, &a.pi_session_id, &a.solvan_conversation_id,
        &a.harness_user_message_id, &a.harness_assistant_message_id}) {
    if (!is_journal_identifier(*id, kJournalIdentifierMaxBytes)) return false;
  }
  return true;
}

Result<TurnJournalAuthority> read_turn_journal_authority(const ordered_json& value, std::string where) {
  // The second, empty list means no key is optional. `where` is moved into the reader here and
  // must not be used afterwards.
  Result<ObjectReader> r =
      ObjectReader::exact(value,
                          {"schemaVersion", "journeyId", "runId", "turnId", "threadId", "generation", "piSessionId",
                           "solvanConversationId", "harnessUserMessageId", "harnessAssistantMessageId"},
                          {}, std::move(where));
  if (!r) return r.failure();
  TurnJournalAuthority a;
  struct Field {
    std::string_view key;
    std::string* slot;
  };
  // Each slot points into the local `a`, so a failure part way discards the values already stored.
  // The strings are read before the generation, so a bad string is reported first when both are
  // wrong.
  for (const Field& f :
       {Field{"schemaVersion", &a.schema_version}, Field{"journeyId", &a.journey_id}, Field{"runId", &a.run_id},
        Field{"turnId", &a.turn_id}, Field{"threadId", &a.thread_id}, Field{"piSessionId", &a.pi_session_id},
        Field{"solvanConversationId", &a.solvan_conversation_id},
        Field{"harnessUserMessageId", &a.harness_user_message_id},
        Field{"harnessAssistantMessageId", &a.harness_assistant_message_id}}) {
    Result<std::string> text = r->string(f.key);
    if (!text) return text.failure();
    *f.slot = std::move(*text);
  }
  Result<uint64_t> generation = r->uint64("generation");
  if (!generation) return generation.failure();
  a.generation = *generation;
  return a;
}

Result<TurnJournalAuthority> parse_turn_journal_authority(std::string_view text) {
  Result<ordered_json> value = parse_strict_json(text);
  if (!value) return value.failure();
  return read_turn_journal_authority(*value);
}

ordered_json turn_journal_authority_json(const TurnJournalAuthority& a) {
  // The object keeps insertion order, so moving one of these assignments changes the written text.
  ordered_json out = ordered_json::object();
  out["schemaVersion"] = a.schema_version;
  out["journeyId"] = a.journey_id;
  out["runId"] = a.run_id;
  out["turnId"] = a.turn_id;
  out["threadId"] = a.thread_id;
  out["generation"] = a.generation;
  out["piSessionId"] = a.pi_session_id;
  out["solvanConversationId"] = a.solvan_conversation_id;
  out["harnessUserMessageId"] = a.harness_user_message_id;
  out["harnessAssistantMessageId"] = a.harness_assistant_message_id;
  return out;
}

}  // namespace quillmar
