// Unicode character classes for naming folders, as of Unicode 15.0
// (general categories from GLib).
#pragma once

#include <string>

namespace quillmar::unicode_classes {

// The Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// The Grapheme_Extend property (combining marks and a few others).
bool is_grapheme_extend(char32_t c);
// False for controls, format characters, surrogates, private use,
// unassigned code points and separators other than the ASCII space.
bool is_printable(char32_t c);

}  // namespace quillmar::unicode_classes
