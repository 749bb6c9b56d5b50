#include "jobs/MediumQueries.h"

#include <cstdio>
#include <cstring>

#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "jobs/Job.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"

void MediumQueries::readTOC(Job& job) {
  // The records keep the name the administrators know, "Server::readTOC()".
  job.log().log(5, "Server::readTOC() start");
  MediumInfo& medium = job.held.medium;
  Cdrecord toc(job.log(), job.config(), job.held.writer, &medium);
  toc.setOutputLog(job.nextChildLog().c_str());
  toc.addArg("-toc");
  toc.start(nullptr, false);
  medium.isBlank = 1;
  medium.tracksOnDisc = 0;
  while (const char* line = toc.readLine(0)) {
    if (std::strncmp(line, "track:", 6) != 0) continue;
    medium.isBlank = 0;
    // The lead-out's line is "track:lout".
    if (std::strncmp(line, "track:lout", 10) != 0) ++medium.tracksOnDisc;
  }
  toc.getResult();
  job.log().log(5, emptyString + "Server::readTOC() isBlank = " + medium.isBlank);
}

void MediumQueries::readATIP(Job& job) {
  Cdrecord atip(job.log(), job.config(), job.held.writer, &job.held.medium);
  atip.setOutputLog(job.nextChildLog().c_str());
  atip.addArg("-atip");
  atip.run();
}

void MediumQueries::readMsinfo(Job& job) {
  Cdrecord msinfo(job.log(), job.config(), job.held.writer, nullptr);
  msinfo.setOutputLog(job.nextChildLog().c_str());
  msinfo.addArg("-msinfo");
  msinfo.start(nullptr, false);
  int start = 0;
  int next = 0;
  int scanned = 0;
  try {
    if (const char* first = msinfo.readLine(0))
      scanned = std::sscanf(first, "%d,%d", &start, &next);
    while (msinfo.readLine(0) != nullptr) {
    }
  } catch (const Exception& e) {
    // A disc that holds sessions and has no address for another one is closed.
    if (e.is(ErrorKind::DiscClosed)) throw Exception("disc is closed");
    throw;
  }
  msinfo.getResult();

  MediumInfo& medium = job.held.medium;
  // A blank disc, an error or any message before the numbers: nothing to continue from.
  if (scanned != 2) {
    start = 0;
    next = 0;
  }
  medium.lastSessionStart = start;
  medium.nextWritableAddress = next;
  if (start > next) throw Exception("invalid session offset");
  job.reporter.hint(hints::msinfo(2 * start, 2 * next));
}
