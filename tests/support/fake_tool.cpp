// kiln-fake-tool: stands in for an external program in tests. Called by any name, it looks
// up "$KILN_FAKE_TOOLS/<its name>.answers", prints the output of the first answer whose
// arguments equal its own (joined by blanks; "*" answers any) and exits with that answer's
// status; without a match it prints nothing and exits with 2. "@HOME@" in an output is
// replaced by the value of HOME. A real executable rather than
// a script, so that it also runs with execute rights only, as a set-user-id copy has them.
//
// The answers file is a sequence of records: the arguments, a line feed, the exit status,
// a line feed, the length of the output, a line feed, then the output's bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("KILN_FAKE_TOOLS");
  if (dir == nullptr) return 2;
  std::string name = argv[0];
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);

  std::ifstream in(std::string(dir) + "/" + name + ".answers", std::ios::binary);
  std::string pattern;
  while (std::getline(in, pattern)) {
    std::string statusLine;
    std::string lengthLine;
    if (!std::getline(in, statusLine) || !std::getline(in, lengthLine)) return 2;
    std::string output(std::strtoul(lengthLine.c_str(), nullptr, 10), '\0');
    in.read(output.data(), static_cast<std::streamsize>(output.size()));
    if (pattern == "*" || pattern == args) {
      // "@HOME@" stands for the environment's HOME, so a test can see what a child gets.
      const char* home = std::getenv("HOME");
      for (size_t at; (at = output.find("@HOME@")) != std::string::npos;) {
        output.replace(at, 6, home != nullptr ? home : "(unset)");
      }
      std::fwrite(output.data(), 1, output.size(), stdout);
      return std::atoi(statusLine.c_str());
    }
  }
  return 2;
}
