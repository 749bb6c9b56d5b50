#include "jobs/Statistics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"

String Statistics::timestamp(time_t t) {
  tm local;
  localtime_r(&t, &local);
  return String(formatLimitedF(64, "%4d%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec));
}

String Statistics::duration(time_t seconds) {
  tm utc;
  gmtime_r(&seconds, &utc);
  return String(formatLimitedF(16, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec));
}

String Statistics::oneWord(const String& text) {
  std::string s = text.str();
  for (char& c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b == ' ' || b < 32 || b == 127) c = '_';
  }
  return String(s);
}

const char* Statistics::letter(Record record) {
  switch (record) {
    case Record::kTracks:
      return "I";
    case Record::kCopy:
      return "C";
    case Record::kFileTree:
      break;
  }
  return "S";
}

Statistics::Record Statistics::recordOf(const char* letter) {
  if (letter != nullptr && letter[0] == 'I') return Record::kTracks;
  if (letter != nullptr && letter[0] == 'C') return Record::kCopy;
  return Record::kFileTree;
}

JobKind Statistics::kindOf(Record record, bool dvd) {
  if (dvd) return kDVDJob;
  switch (record) {
    case Record::kTracks:
      return kAudioJob;
    case Record::kCopy:
      return kCopyJob;
    case Record::kFileTree:
      break;
  }
  return kDataJob;
}

int64_t Statistics::bytesWritten(const Job& job, Record record) {
  if (job.blocksCurrent <= job.blocksRemaining) return 0;
  // An audio block holds 2352 bytes of sound, whatever sector size the medium reported.
  if (record == Record::kTracks) {
    return int64_t{kAudioBlockBytes} * (job.blocksCurrent - job.blocksRemaining);
  }
  // 64 bits: a full DVD is more than 2 GB.
  int64_t kbytes =
      static_cast<int64_t>(job.sectorSize / 512) * (job.blocksCurrent - job.blocksRemaining) / 2;
  return kbytes * 1024;
}

String Statistics::connectsLine(time_t start, const String& userName, time_t now,
                                int64_t bytesReceived) {
  // The user name may come from the client: its blanks and line feeds must not make more
  // words or lines of the record.
  return String(formatLimitedF(4096, "%s %-20s %s %10lld\n", timestamp(start).c_str(),
                               oneWord(userName).c_str(), duration(now - start).c_str(),
                               static_cast<long long>(bytesReceived)));
}

String Statistics::sessionsLine(const Job& job, Record record, const JobResult& result,
                                time_t now) {
  return String(formatLimitedF(
      8192, "%s %-20s %s %s %10lld %s %s\n", timestamp(job.connectionStart).c_str(),
      oneWord(job.userName).c_str(), "00:00:00", duration(now - job.writeStart).c_str(),
      static_cast<long long>(bytesWritten(job, record)), letter(record),
      oneWord(result.text()).c_str()));
}

String Statistics::cdinfoLine(const Job& job, const JobResult& result) {
  return String(formatLimitedF(8192, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d %s\n",
                               job.manufacturerIndex, -1, -1, "unknown",
                               job.erasable ? "RW" : "R", job.blocksTotal, job.blocksCurrent,
                               job.blocksRemaining, job.writeSpeed,
                               oneWord(result.text()).c_str()));
}

bool Statistics::append(const char* name, const String& line) const {
  std::string path = formatLimitedF(4096, "%s/%s", config_.logDir().c_str(), name);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A failed write is logged, but it does not fail the job: a full log disk must not undo a
  // disc that was written.
  const char* data = line.c_str();
  size_t left = static_cast<size_t>(line.length());
  int error = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    log_.log(1, emptyString + "can't write the statistics record to " + path.c_str() + ": " +
                    std::strerror(error));
  }
  return true;
}

void Statistics::logConnect(time_t start, const String& userName, int64_t bytesReceived) {
  counters.connectionEnded(bytesReceived);
  MutexLock lock(connectsMutex_);
  append("connects", connectsLine(start, userName, std::time(nullptr), bytesReceived));
}

void Statistics::logSession(const Job& job, Record record, const JobResult& result) {
  time_t now = std::time(nullptr);
  counters.jobEnded(kindOf(record, job.dvd), result.succeeded(), bytesWritten(job, record),
                    job.writeStart > 0 ? now - job.writeStart : 0);
  {
    MutexLock lock(sessionsMutex_);
    if (!append("sessions", sessionsLine(job, record, result, now))) return;
    if (addSessionRow_) {
      String end = timestamp(now);
      // The job's user as its record names it: the row reads the same now as after the
      // next start, when it comes from the file.
      addSessionRow_(end.substring(0, 8), end.substring(9, 17), oneWord(job.userName),
                     bytesWritten(job, record), letter(record), result);
    }
    logCDinfo(job, result);
  }
  // The mail goes out after the lock is released: a slow mail program must not hold up the
  // statistics of every other connection.
  std::optional<String> address = config_.eMailOnError();
  if (!result.succeeded() && address && !address->empty() && sendMail_) {
    sendMail_("CD-Writer-Error", *address,
              formatLimitedF(8192, "%s %s %s %s\n", timestamp(job.connectionStart).c_str(),
                             job.userName.c_str(), letter(record), result.text().c_str()));
  }
}

void Statistics::logCDinfo(const Job& job, const JobResult& result) {
  MutexLock lock(cdinfosMutex_);
  append("CDinfos", cdinfoLine(job, result));
}
