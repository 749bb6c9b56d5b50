// kiln-vdrive: one executable for every program of the virtual drive; the name it is called by
// chooses the role.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Cdrecord.h"
#include "Control.h"
#include "Failure.h"

using namespace vdrive;

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string name = self.substr(self.rfind('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  // What errors are prefixed with: the program the role stands for.
  std::string shown = name;
  if (name.size() > 6 && name.compare(name.size() - 6, 6, "-dummy") == 0) {
    shown = name.substr(0, name.size() - 6);
  }
  try {
    if (name == "cdrecord-dummy") return Cdrecord(args).run();
    shown = "kiln-vdrive";
    return Control(args).run();
  } catch (const Failure& failure) {
    std::fflush(stdout);
    if (failure.message.compare(0, 2, ":-") == 0) {
      std::fprintf(stderr, "%s\n", failure.message.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", shown.c_str(), failure.message.c_str());
    }
    return failure.status;
  }
}
