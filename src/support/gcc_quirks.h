// Brackets for the one statement where GCC 12 (and no other compiler) warns
// inside libstdc++ about sound std::string building, such as
// "text" + std::string&& (-Wrestrict, -Wstringop-overflow; seen only when
// optimising). Each use names the warning it silences.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define QUILLMAR_PRAGMA(text) _Pragma(#text)
#define QUILLMAR_GCC12_IGNORE_BEGIN(warning) \
  QUILLMAR_PRAGMA(GCC diagnostic push) QUILLMAR_PRAGMA(GCC diagnostic ignored warning)
#define QUILLMAR_GCC12_IGNORE_END QUILLMAR_PRAGMA(GCC diagnostic pop)
#else
#define QUILLMAR_GCC12_IGNORE_BEGIN(warning)
#define QUILLMAR_GCC12_IGNORE_END
#endif
