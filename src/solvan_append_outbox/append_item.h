// The append item: one completed exchange of one turn (a user message and
// the assistant's answer) addressed to one Solvan conversation of one thread
// generation. Two forms: "1.0.0", which the page builds, and the Pi-backed
// "1.1.0", which also names the run, the Pi session file and the two Pi
// entries. Items stay JSON values: they are stored and compared exactly as
// they are, and validate_solvan_append_item alone decides whether one is
// acceptable. Pure: no file, no lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "support/json.h"
#include "support/result.h"
#include "support/utf8.h"

namespace quillmar {

inline constexpr std::string_view kAppendItemInvalid = "solvan_append_item_invalid";
inline constexpr std::string_view kAppendItemOversized = "solvan_append_item_oversized";

inline constexpr std::string_view kAppendItemVersion = "1.0.0";
inline constexpr std::string_view kPiBackedItemVersion = "1.1.0";
inline constexpr std::string_view kAppendSourceInterface = "quillmar-harness";

inline constexpr size_t kAppendIdMaxBytes = 128;
inline constexpr size_t kAppendItemMaxBytes = 131072;       // the compact item
inline constexpr size_t kAppendContentMaxBytes = 65536;     // a message's content
inline constexpr size_t kAppendTimestampMaxBytes = 40;      // createdAt
inline constexpr size_t kAppendSessionFileMaxBytes = 4096;  // piSessionFile

// 1 to 128 bytes: an ASCII letter or digit, then ASCII letters, digits,
// "-", ".", ":" or "_". Anything outside ASCII fails.
bool valid_append_id(std::string_view id);

// Nothing for a valid item of either form; kAppendItemOversized when its
// compact text is longer than kAppendItemMaxBytes (whatever else it is),
// else kAppendItemInvalid for any broken rule.
Status validate_solvan_append_item(const ordered_json& value);

// `text` cut to its longest prefix of at most kAppendContentMaxBytes bytes
// that ends on a character boundary; a shorter text is copied whole.
BoundedText bounded_utf8(std::string_view text);

}  // namespace quillmar
