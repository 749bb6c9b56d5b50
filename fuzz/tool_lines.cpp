// The lines of the other writing tools as their parsers read them: cdrdao's track table and
// progress, growisofs, dvd+rw-format and the DVD blanking, the verify program's lines, and
// mkisofs's lines of the image step. The first byte picks the parser.
#include <string>

#include "core/Exception.h"
#include "core/Log.h"
#include "media/Cdrdao.h"
#include "media/GrowisofsProgress.h"
#include "jobs/IsoImage.h"
#include "media/MediumInfo.h"
#include "media/VerifyProgress.h"

namespace {

class NoImageProgress : public ImageProgress {
 public:
  void mkisofsLine(const char*) override {}
  void hint(const String&) override {}
  void writerState(DriveState) override {}
  void writerPercent(int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int which = data[0] % 5;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  MediumInfo medium;
  Log log;
  Cdrdao cdrdao(log, "cdrdao", &medium);
  GrowisofsProgress growisofs(log, medium, String("/dev/scd0"));
  VerifyProgress verify(medium);
  NoImageProgress imageProgress;
  ImageSize imageSize;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    try {
      switch (which) {
        case 0: cdrdao.interpret(line.c_str()); break;
        case 1: growisofs.growisofsLine(line.c_str()); break;
        case 2: growisofs.blankLine(line.c_str()); break;
        case 3: verify.line(line.c_str()); GrowisofsProgress::formatLine(line.c_str()); break;
        default:
          IsoImage::scanLine(log, line.c_str(), imageSize, imageProgress);
          break;
      }
    } catch (const Exception&) {
    }
    start = end + 1;
  }
  return 0;
}
