/*
 * Runs cdrdao as a child process and turns each line read into state the caller can query before
 * the next read, since progress is reset per line while the last error stays.
 */
#include "media/Cdrdao.h"

#include <cstdio>
#include <cstring>

#include "media/MediumInfo.h"

Cdrdao::Cdrdao(Log& log, const char* program, MediumInfo* medium)
    : Process(log, program), medium_(medium) {}

const char* Cdrdao::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (line != nullptr) interpret(line);
  return line;
}

void Cdrdao::interpret(const char* line) {
  progressKind_ = kNoProgress;
  int first = 0;
  int second = 0;
  int third = 0;
  if (std::sscanf(line, "%d DATA %d", &first, &second) == 2) {
    if (medium_ != nullptr && first == 1) medium_->copyFlag = 1;
    return;
  }
  int n = std::sscanf(line, "Wrote %d of %d MB (Buffer %d", &first, &second, &third);
  if (n >= 2) {
    writtenMB_ = first;
    totalMB_ = second;
    // "Wrote 5 of 700 MB" without a buffer part matches two numbers and counts as 100.
    buffer_ = n == 3 ? third : 100;
    progressKind_ = kWriteProgress;
    return;
  }
  if (std::strncmp(line, "ERROR: ", 7) == 0) lastError_ = String(line + 7);
}
