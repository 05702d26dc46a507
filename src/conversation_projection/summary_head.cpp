#include "conversation_projection/summary_head.h"

namespace quillmar {
namespace {

// Bytes of the character starting with `lead`: 1 for ASCII and for a byte
// that cannot start one.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

}  // namespace

std::string bounded_summary_head(std::string_view summary) {
  size_t units = 0;
  size_t at = 0;
  while (at < summary.size()) {
    size_t length = sequence_length(static_cast<unsigned char>(summary[at]));
    if (at + length > summary.size()) length = 1;
    for (size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(summary[at + i]) & 0xC0) != 0x80) length = 1;
    }
    const size_t needed = length == 4 ? 2 : 1;
    if (units + needed > kSummaryHeadUnits) break;
    units += needed;
    at += length;
  }
  return std::string(summary.substr(0, at));
}

}  // namespace quillmar
