/*
 * Finds programs through PATH or beside the running one and replaces the current process with
 * them; on success nothing after the call runs, so callers finish their own work first.
 */
#include "Exec.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Failure.h"

namespace vdrive {

namespace {

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // `<=` lets a trailing colon yield one last empty entry, which means the current directory:
  // "/usr/bin:" has size 9, and start 9 gives "./name".
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    std::string dir = list.substr(start, colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

}  // namespace

std::string realMkisofs() {
  std::string found = findInPath("genisoimage");
  return found.empty() ? "/usr/bin/genisoimage" : found;
}

std::string ownDirectory(const std::string& argv0) {
  std::string path = argv0;
  if (path.find('/') == std::string::npos) {
    path = findInPath(argv0);
    if (path.empty()) {
      char self[PATH_MAX];
      // readlink writes no terminator, so the string is built from the returned length.
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      path = n > 0 ? std::string(self, n) : "./" + argv0;
    }
  }
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

void execProgram(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Buffered output would be lost when the process image is replaced.
  std::fflush(stdout);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure.
  throw Failure(format("cannot run %s: %s", program.c_str(), std::strerror(errno)), 127);
}

}  // namespace vdrive
