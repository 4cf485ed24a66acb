#pragma once
// g++ 12 at -O2 and above reports some warnings falsely from standard library code inlined into
// ours: an optional's or a variant's member that is not engaged, a string copy or a byte comparison
// whose length it cannot bound, a vector's growth path that runs with nothing to move. These
// warnings fail the build everywhere; where g++ 12 is wrong, the one statement is wrapped in
//   BRISEL_GCC_FALSE_POSITIVE_BEGIN("-Wrestrict")  // why it is wrong here
//   ...
//   BRISEL_GCC_FALSE_POSITIVE_END
// The pragma must enclose a place of the inlining chain g++ prints ("inlined from ... at"). Other
// compilers see nothing (clang does not know these warnings' names).

#if defined(__GNUC__) && !defined(__clang__)
#define BRISEL_GCC_PRAGMA(text) _Pragma(#text)
#define BRISEL_GCC_FALSE_POSITIVE_BEGIN(warning) \
  BRISEL_GCC_PRAGMA(GCC diagnostic push) BRISEL_GCC_PRAGMA(GCC diagnostic ignored warning)
#define BRISEL_GCC_FALSE_POSITIVE_END BRISEL_GCC_PRAGMA(GCC diagnostic pop)
#else
#define BRISEL_GCC_FALSE_POSITIVE_BEGIN(warning)
#define BRISEL_GCC_FALSE_POSITIVE_END
#endif
