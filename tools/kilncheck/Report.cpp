/*
 * Keeps the running totals of a comparison and writes them out as lines. Progress is printed as
 * the byte total grows, differences as they come in, and finish or fail closes the run with the
 * exit status.
 */
#include "Report.h"

namespace {
constexpr int64_t kMB = 1024 * 1024;
}

void Report::addCompared(int64_t bytes) {
  compared_ += bytes;
  // reportedMB_ starts at -1, so even a first call with 500 bytes prints a line, for 0 MB. A call
  // that passes several megabytes prints one line.
  if (compared_ / kMB != reportedMB_) progress();
}

void Report::progress() {
  reportedMB_ = compared_ / kMB;
  reportedBytes_ = compared_;
  std::fprintf(out_, "%6lld MB compared\n", static_cast<long long>(reportedMB_));
  std::fflush(out_);
}

void Report::difference(const std::string& path, const std::string& what) {
  std::string line = path + ": " + what;
  if (differences_++ == 0) first_ = line;
  std::fprintf(out_, "error: %s\n", line.c_str());
  std::fflush(out_);
}

int Report::finish(const std::string& source, const std::string& device) {
  // A total that ended within a megabyte still gets its progress line, unless that exact total was
  // the last one printed.
  if (compared_ != reportedBytes_) progress();
  if (differences_ == 0) {
    // Without counted files the run compared a whole image, and the total is given in bytes.
    if (files_ > 0) {
      std::fprintf(out_, "%s matches %s: %d file%s, %lld MB compared\n", device.c_str(),
                   source.c_str(), files_, files_ == 1 ? "" : "s",
                   static_cast<long long>(compared_ / kMB));
    } else {
      std::fprintf(out_, "%s matches %s: %lld bytes compared\n", device.c_str(), source.c_str(),
                   static_cast<long long>(compared_));
    }
    std::fflush(out_);
    return 0;
  }
  if (differences_ == 1) {
    std::fprintf(out_, "verify failed: %s\n", first_.c_str());
  } else {
    std::fprintf(out_, "verify failed: %d differences, the first %s\n", differences_,
                 first_.c_str());
  }
  std::fflush(out_);
  return 1;
}

int Report::fail(const std::string& message) {
  std::fprintf(out_, "verify failed: %s\n", message.c_str());
  std::fflush(out_);
  return 2;
}
