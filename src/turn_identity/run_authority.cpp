/*
 * Reads run authorities and turn correlations from JSON, checks that they agree with themselves,
 * and derives smaller records from them. Reading goes through LenientRecord, which finds a field
 * by key or position, and Reads, which keeps the first failure; it settles only presence and type.
 * Meaning is left to the validate functions, so a record that was read successfully may still be
 * refused. An authority states most ids twice, once in its outer fields and once in its
 * correlation. The derived records and the steering match use the outer copies, which makes
 * validate_run_authority_shape the step that ties both together.
 */
#include "turn_identity/run_authority.h"

#include <optional>
#include <string>
#include <utility>

#include "journey_ids/journey_ids.h"
#include "support/gcc_quirks.h"
#include "support/json.h"
#include "support/unicode.h"

namespace quillmar {
namespace {

// ---- lenient reading ----

// One record being read: an object looked up by key, or an array of exactly
// its declared values looked up by position.
template <typename Json>
class LenientRecord {
 public:
  // Messages name the record by its path when `where` is given, otherwise by `name`. The exact
  // size test for arrays is what lets find index without a bounds check. Objects are not counted,
  // and keys that no reader asks for are ignored.
  static Result<LenientRecord> open(const Json& value, const std::string& where, std::string_view name, size_t fields) {
    const std::string subject = where.empty() ? "the " + std::string(name) : "`" + where + "`";
    if (value.is_array() && value.size() != fields) {
      return fail(subject + " must hold exactly " + std::to_string(fields) + " values, not " +
                  std::to_string(value.size()));
    }
    if (!value.is_object() && !value.is_array()) return fail(subject + " must be an object or an array");
    return LenientRecord(value, where);
  }

  // With where_ "authority.correlation" and key "runId" this gives "authority.correlation.runId";
  // at the top level it is just "runId".
  std::string path(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  // The field's value, or nullptr when it is absent or null.
  const Json* find(size_t index, std::string_view key) const {
    const Json* v = nullptr;
    if (value_->is_array()) {
      // Indexing a const array past its end is undefined, so `index` must be below the field count
      // given to open.
      v = &(*value_)[index];
    } else if (auto it = value_->find(std::string(key)); it != value_->end()) {
      v = &*it;
    }
    // In array form a null holds the place of an absent optional field, so the later positions do
    // not shift.
    return v == nullptr || v->is_null() ? nullptr : v;
  }

  // A null is reported as a missing key, any other non-string as a wrong type. An empty string is
  // accepted here; blank values are refused by the validators.
  Result<std::string> string(size_t index, std::string_view key) const {
    const Json* v = find(index, key);
    if (v == nullptr) return fail("missing required key `" + path(key) + "`");
    QUILLMAR_GCC12_STRING_BUILDING_BEGIN
    if (!v->is_string()) return fail("`" + path(key) + "` must be a string");
    QUILLMAR_GCC12_STRING_BUILDING_END
    return v->template get<std::string>();
  }

  Result<std::optional<std::string>> optional_string(size_t index, std::string_view key) const {
    const Json* v = find(index, key);
    // Absence is a success that holds an empty optional, while a value of the wrong type is still
    // a failure.
    if (v == nullptr) return std::optional<std::string>();
    QUILLMAR_GCC12_STRING_BUILDING_BEGIN
    if (!v->is_string()) return fail("`" + path(key) + "` must be a string");
    QUILLMAR_GCC12_STRING_BUILDING_END
    return std::optional<std::string>(v->template get<std::string>());
  }

  Result<uint64_t> generation(size_t index) const {
    const Json* v = find(index, "generation");
    if (v == nullptr) return fail("missing required key `" + path("generation") + "`");
    if (v->is_number_unsigned()) return v->template get<uint64_t>();
    // Covers numbers stored as signed, such as a JSON value built from an int. With that, 5 is
    // accepted in either storage, while -1 and the floating-point 5.0 are refused.
    if (v->is_number_integer() && v->template get<int64_t>() >= 0) {
      return static_cast<uint64_t>(v->template get<int64_t>());
    }
    QUILLMAR_GCC12_STRING_BUILDING_BEGIN
    return fail("`" + path("generation") + "` must be a whole number from 0 to 18446744073709551615");
    QUILLMAR_GCC12_STRING_BUILDING_END
  }

 private:
  // Private, so that a record exists only after open has checked its form. It keeps a pointer to
  // the value, which must outlive it.
  LenientRecord(const Json& value, std::string where) : value_(&value), where_(std::move(where)) {}

  const Json* value_;
  std::string where_;
};

// Keeps the first failure of a series of field reads.
class Reads {
 public:
  template <typename T>
  void into(T& slot, Result<T> read) {
    // Later reads are still evaluated by the caller, but their results are dropped here. The order
    // of the into calls thus decides which bad field is reported.
    if (error_) return;
    if (!read) {
      error_ = read.failure();
      return;
    }
    slot = std::move(*read);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  std::optional<Error> error_;
};

// The positions form the array layout, so adding or moving a field means changing its index and
// the count of 12 together, and arrays in the old order would then be misread or refused.
template <typename Json>
Result<TurnCorrelation> read_correlation(const Json& value, const std::string& where) {
  Result<LenientRecord<Json>> opened = LenientRecord<Json>::open(value, where, "turn correlation", 12);
  if (!opened) return opened.failure();
  const LenientRecord<Json>& r = *opened;
  TurnCorrelation c;
  Reads reads;
  reads.into(c.schema_version, r.string(0, "schemaVersion"));
  reads.into(c.journey_id, r.string(1, "journeyId"));
  reads.into(c.thread_id, r.optional_string(2, "threadId"));
  reads.into(c.harness_conversation_id, r.string(3, "harnessConversationId"));
  reads.into(c.pi_session_id, r.string(4, "piSessionId"));
  reads.into(c.generation, r.generation(5));
  reads.into(c.activation_receipt_activated_at, r.optional_string(6, "activationReceiptActivatedAt"));
  reads.into(c.turn_id, r.string(7, "turnId"));
  reads.into(c.run_id, r.string(8, "runId"));
  reads.into(c.harness_user_message_id, r.string(9, "harnessUserMessageId"));
  reads.into(c.harness_assistant_message_id, r.string(10, "harnessAssistantMessageId"));
  reads.into(c.solvan_conversation_id, r.optional_string(11, "solvanConversationId"));
  // A partly filled record is never returned.
  if (reads.error()) return *reads.error();
  return c;
}

// Here solvanConversationId and activationReceiptActivatedAt are required, although the nested
// correlation may omit them when read. Its array layout has its own positions, separate from those
// of the correlation.
template <typename Json>
Result<RunAuthority> read_authority(const Json& value, const std::string& where) {
  Result<LenientRecord<Json>> opened = LenientRecord<Json>::open(value, where, "run authority", 14);
  if (!opened) return opened.failure();
  const LenientRecord<Json>& r = *opened;
  RunAuthority a;
  Reads reads;
  reads.into(a.schema_version, r.string(0, "schemaVersion"));
  const Json* correlation = r.find(1, "correlation");
  // The nested record may be an object or an array whatever the form of the outer one, and its
  // failures carry the longer path, such as `correlation.turnId`. Both arms must have the same
  // type, hence the explicit Result around the failure.
  reads.into(a.correlation, correlation != nullptr ? read_correlation(*correlation, r.path("correlation"))
                                                   : Result<TurnCorrelation>(
                                                         fail("missing required key `" + r.path("correlation") + "`")));
  reads.into(a.journey_id, r.string(2, "journeyId"));
  reads.into(a.run_id, r.string(3, "runId"));
  reads.into(a.turn_id, r.string(4, "turnId"));
  reads.into(a.thread_id, r.string(5, "threadId"));
  reads.into(a.harness_conversation_id, r.string(6, "harnessConversationId"));
  reads.into(a.generation, r.generation(7));
  reads.into(a.pi_session_id, r.string(8, "piSessionId"));
  reads.into(a.pi_session_file, r.string(9, "piSessionFile"));
  reads.into(a.solvan_conversation_id, r.string(10, "solvanConversationId"));
  reads.into(a.activation_receipt_activated_at, r.string(11, "activationReceiptActivatedAt"));
  reads.into(a.harness_user_message_id, r.string(12, "harnessUserMessageId"));
  reads.into(a.harness_assistant_message_id, r.string(13, "harnessAssistantMessageId"));
  if (reads.error()) return *reads.error();
  return a;
}

// ---- checks ----

bool present_equal(const std::optional<std::string>& twin, std::string_view value) { return twin && *twin == value; }

}  // namespace

// The two JSON types differ in whether objects keep insertion order. Fields are found by key or
// array position, so both overloads give the same result for the same content.
Result<TurnCorrelation> read_turn_correlation(const ordered_json& value, const std::string& where) {
  return read_correlation(value, where);
}
Result<TurnCorrelation> read_turn_correlation(const nlohmann::json& value, const std::string& where) {
  return read_correlation(value, where);
}
Result<RunAuthority> read_run_authority(const ordered_json& value, const std::string& where) {
  return read_authority(value, where);
}
Result<RunAuthority> read_run_authority(const nlohmann::json& value, const std::string& where) {
  return read_authority(value, where);
}

Status validate_turn_correlation(const TurnCorrelation& c) {
  // thread_id, solvan_conversation_id and activation_receipt_activated_at are optional when read
  // but must be present and not blank here. Each is tested for presence before it is dereferenced,
  // so the order within the && chain matters.
  const bool agrees =
      c.schema_version == kTurnCorrelationVersion && !is_blank(c.harness_conversation_id) && !is_blank(c.turn_id) &&
      !is_blank(c.run_id) && !is_blank(c.harness_user_message_id) && !is_blank(c.harness_assistant_message_id) &&
      (!c.solvan_conversation_id || !is_blank(*c.solvan_conversation_id)) && c.thread_id && !is_blank(*c.thread_id) &&
      c.activation_receipt_activated_at && c.solvan_conversation_id && !is_blank(*c.activation_receipt_activated_at);
  if (!agrees) return fail(std::string(kCorrelationMismatch));
  // Only success counts: the sanitized text is discarded and the record keeps the id as it was
  // given. These run after the agreement test, so kCorrelationMismatch wins when both would fail.
  if (Result<std::string> id = sanitize_journey_id(c.journey_id); !id) return id.failure();
  if (Result<std::string> id = sanitize_session_id(c.pi_session_id); !id) return id.failure();
  return {};
}

Status validate_run_authority_shape(const RunAuthority& r) {
  const TurnCorrelation& c = r.correlation;
  // Every outer id must equal its copy in the correlation, so a correlation with generation 4
  // under an outer 5 fails. pi_session_file has no copy there and is only tested for not being
  // blank.
  const bool agrees = r.schema_version == kRunAuthorityVersion && r.journey_id == c.journey_id &&
                      r.run_id == c.run_id && r.turn_id == c.turn_id && present_equal(c.thread_id, r.thread_id) &&
                      r.harness_conversation_id == c.harness_conversation_id && r.generation == c.generation &&
                      r.pi_session_id == c.pi_session_id &&
                      present_equal(c.solvan_conversation_id, r.solvan_conversation_id) &&
                      present_equal(c.activation_receipt_activated_at, r.activation_receipt_activated_at) &&
                      r.harness_user_message_id == c.harness_user_message_id &&
                      r.harness_assistant_message_id == c.harness_assistant_message_id && !is_blank(r.pi_session_file);
  if (!agrees) return fail(std::string(kShapeMismatch));
  // Since the outer ids now equal the correlation's, checking the correlation covers them too.
  return validate_turn_correlation(c);
}

// Carries its own version constant, not the one of the authority. The harness conversation id, the
// session file and the receipt time are left out. Designated initializers must follow the
// declaration order of the struct.
TurnJournalAuthority journal_authority(const RunAuthority& a) {
  return TurnJournalAuthority{
      .schema_version = std::string(kTurnJournalAuthorityVersion),
      .journey_id = a.journey_id,
      .run_id = a.run_id,
      .turn_id = a.turn_id,
      .thread_id = a.thread_id,
      .generation = a.generation,
      .pi_session_id = a.pi_session_id,
      .solvan_conversation_id = a.solvan_conversation_id,
      .harness_user_message_id = a.harness_user_message_id,
      .harness_assistant_message_id = a.harness_assistant_message_id,
  };
}

// Rebuilds the correlation from the outer fields without reading a.correlation. For an authority
// that passed the shape check, the fields set here equal those of a.correlation; the optional ones
// are present in the result even when the source string is empty.
TurnCorrelation matching_correlation(const RunAuthority& a) {
  return TurnCorrelation{
      .schema_version = std::string(kTurnCorrelationVersion),
      .journey_id = a.journey_id,
      .thread_id = a.thread_id,
      .harness_conversation_id = a.harness_conversation_id,
      .pi_session_id = a.pi_session_id,
      .generation = a.generation,
      .activation_receipt_activated_at = a.activation_receipt_activated_at,
      .turn_id = a.turn_id,
      .run_id = a.run_id,
      .harness_user_message_id = a.harness_user_message_id,
      .harness_assistant_message_id = a.harness_assistant_message_id,
      .solvan_conversation_id = a.solvan_conversation_id,
  };
}

// One difference is enough to refuse: the same run id under generation 5 does not match an entry
// of generation 4. The session file, receipt time, harness conversation id and nested correlation
// of the request are not compared, so a match says nothing about them.
bool exact_steering_authority_matches(const RegistryAuthorityInspection& entry, const RunAuthority& request) {
  return entry.journey_id == request.journey_id && entry.run_id == request.run_id && entry.turn_id == request.turn_id &&
         entry.thread_id == request.thread_id && entry.generation == request.generation &&
         entry.pi_session_id == request.pi_session_id &&
         entry.solvan_conversation_id == request.solvan_conversation_id &&
         entry.harness_user_message_id == request.harness_user_message_id &&
         entry.harness_assistant_message_id == request.harness_assistant_message_id;
}

}  // namespace quillmar
