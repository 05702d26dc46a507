// Brackets for the one statement where GCC 12 (and no other compiler) warns
// inside libstdc++ about sound std::string building, such as
// "text" + std::string&&: -Wrestrict and -Wstringop-overflow, which of the
// two depending on what was inlined around it, and only when optimising.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define QUILLMAR_GCC12_STRING_BUILDING_BEGIN                                      \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"") \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")
#define QUILLMAR_GCC12_STRING_BUILDING_END _Pragma("GCC diagnostic pop")
#else
#define QUILLMAR_GCC12_STRING_BUILDING_BEGIN
#define QUILLMAR_GCC12_STRING_BUILDING_END
#endif
