// The parsed documents of the stored projection texts last read or written.
//
// A projection is read again and again within one turn (each save, the
// settlement's metadata, the outbox's authority checks), each time whole and
// as stored. The texts kept here are compared byte for byte with what was
// just read: the same bytes give the document parsed from them before, any
// other bytes are parsed afresh and kept instead. What a caller gets is
// always what parsing its text would give; a file changed behind our back
// reads as its new bytes.
//
// Of one conversation (the journey, thread and generation its liveIdentity
// names) only the latest stored text and the latest payload sent over it
// are kept: once the conversation moves on, what it was before is dropped.
// At most kKeptProjectionDocuments texts are kept (the latest first), within
// kKeptProjectionBytes in all but the latest. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillmar {

inline constexpr size_t kKeptProjectionDocuments = 3;
inline constexpr uint64_t kKeptProjectionBytes = 16777216;

// What a kept text is to its conversation: the text stored for it (every
// text read through parsed_projection is), or a page's payload saved over
// it.
enum class KeptProjectionText { stored, sent };

// The strict parse of `text`: the kept document of the same bytes, else
// parsed and kept. A text that is not JSON fails as parse_strict_json does
// and is not kept.
Result<std::shared_ptr<const ordered_json>> parsed_projection(std::string_view text);

// A document of its own equal to parse_strict_json(text), which fails
// exactly when that fails. The elements of its `conversation.messages` and
// `conversation.reconciliation.turns` lists whose bytes are those of an
// element of the same list in a kept text are copies of the kept document's
// element; everything else of `text` is read strictly. A page's saves of one
// conversation differ in their last few messages and turns, so most of a
// long conversation is copied, not read again.
Result<ordered_json> parse_projection_text(std::string_view text);

// parse_strict_json(text) without the elements of its two long lists
// (`conversation.messages` and `conversation.reconciliation.turns`, where
// they are lists): `document` holds them empty, `messages` and `turns` count
// what they held and `last_turn` is the last turn (null when none). Fails
// exactly when parse_strict_json(text) fails. Elements are checked as
// parse_projection_text reads them, but none is built: an element of a kept
// text's bytes is not read again.
struct ProjectionOutline {
  ordered_json document;
  size_t messages = 0;
  size_t turns = 0;
  ordered_json last_turn;
};
Result<ProjectionOutline> outline_projection_text(std::string_view text);

// Keeps `document`, the strict parse of `text` (as just written, or as sent
// when `kind` says so). Nothing is checked: the caller knows the two agree.
void keep_projection_document(std::string text, std::shared_ptr<const ordered_json> document,
                              KeptProjectionText kind = KeptProjectionText::stored);

// The compact metadata line of `text` (projection_settlement_metadata_line
// of its parse), kept with its document; `make` builds it from the
// parsed document when it is not kept yet.
Result<std::string> projection_metadata_line(std::string_view text,
                                             const std::function<Result<std::string>(const ordered_json&)>& make);

// Forgets every kept text (tests, and memory pressure).
void forget_projection_documents();

}  // namespace quillmar
