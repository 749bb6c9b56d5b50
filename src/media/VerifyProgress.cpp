#include "media/VerifyProgress.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "media/MediumInfo.h"

namespace {
constexpr int64_t kUnknownSizeKB = 102400;
}

VerifyProgress::VerifyProgress(const MediumInfo& medium) {
  int64_t kb = (static_cast<int64_t>(medium.blocksCurrent) - medium.blocksRemaining) *
               (medium.secSize / 512) / 2;
  writtenKB_ = kb > 0 ? kb : kUnknownSizeKB;
}

std::optional<int> VerifyProgress::line(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::isdigit(static_cast<unsigned char>(*p))) {
    // More than was written is 100%: the estimate of an unknown size can be short, and a
    // number past any disc must not overflow the arithmetic.
    const int64_t mb = std::strtoll(p, nullptr, 10);
    if (mb >= writtenKB_ / 1024 + 1) return 100;
    return static_cast<int>(std::min<int64_t>(mb * 102400 / writtenKB_, 100));
  }
  if (std::strncmp(text, "error:", 6) == 0) ++errors_;
  lastLine_ = String(text);
  return std::nullopt;
}
