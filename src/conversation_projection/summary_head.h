// The head of a compaction summary shown beside a chapter or segment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// The most UTF-16 code units a summary head holds.
inline constexpr size_t kSummaryHeadUnits = 400;

// The longest prefix of `summary`, cut on a character boundary, whose length
// in UTF-16 code units (two for a character above U+FFFF) is at most
// kSummaryHeadUnits. Nothing is trimmed or added. Bytes that are not
// well-formed UTF-8 count one unit each and are copied unchanged.
std::string bounded_summary_head(std::string_view summary);

}  // namespace quillmar
