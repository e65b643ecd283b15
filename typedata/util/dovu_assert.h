// Invariant checks of the project. They stay in every build (release builds define NDEBUG):
// a broken invariant stops the process with the expression, the source module and the line.
#pragma once

[[noreturn]] void dovu_AssertFailed(const char *expr, const char *file, int line);

#define DOVU_ASSERT(expr) \
  ((expr) ? static_cast<void>(0) : dovu_AssertFailed(#expr, __FILE__, __LINE__))
