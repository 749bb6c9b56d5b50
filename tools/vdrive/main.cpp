// kiln-vdrive: one executable for every program of the virtual drive; the name it is called by
// chooses the role.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Cdrdao.h"
#include "Cdrecord.h"
#include "Control.h"
#include "DvdFormat.h"
#include "Failure.h"
#include "Growisofs.h"
#include "Kilncheck.h"
#include "Mkisofs.h"

using namespace vdrive;

int main(int argc, char** argv) {
  // The daemon may run its writing programs from set-user-id root copies. The virtual drive
  // needs no rights of its own, and its state directory comes from the environment, so it
  // gives them up before it touches a file.
  if (::getegid() != ::getgid() && ::setgid(::getgid()) != 0) return 255;
  if (::geteuid() != ::getuid() && ::setuid(::getuid()) != 0) return 255;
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
    if (name == "cdrdao-dummy") return Cdrdao(args).run();
    if (name == "growisofs-dummy") return Growisofs(args).run();
    if (name == "dvd+rw-format-dummy") return DvdFormat(args).run();
    if (name == "mkisofs-vdrive") Mkisofs(args).run();
    if (name == "Kilncheck-dummy") Kilncheck(self, args).run();
    shown = "kiln-vdrive";
    return Control(args).run();
  } catch (const Failure& failure) {
    std::fflush(stdout);
    if (failure.message.empty()) return failure.status;  // the role has said it all
    if (failure.message.compare(0, 2, ":-") == 0 || failure.message.compare(0, 6, "error:") == 0 ||
        failure.message.compare(0, 6, "ERROR:") == 0) {
      std::fprintf(stderr, "%s\n", failure.message.c_str());
    } else {
      std::fprintf(stderr, "%s: %s\n", shown.c_str(), failure.message.c_str());
    }
    return failure.status;
  }
}
