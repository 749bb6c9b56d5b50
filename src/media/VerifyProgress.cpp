#include "media/VerifyProgress.h"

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
    int64_t mb = std::strtoll(p, nullptr, 10);
    return static_cast<int>(mb * 102400 / writtenKB_);
  }
  if (std::strncmp(text, "error:", 6) == 0) ++errors_;
  lastLine_ = String(text);
  return std::nullopt;
}
