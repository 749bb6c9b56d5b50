// What cdrecord prints, line by line, as the connection's parser reads it: the sense
// table, capacity, ATIP and write-mode lines into the medium record, the progress lines.
#include <string>

#include "core/Exception.h"
#include "core/Log.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MediumInfo medium;
  Log log;
  Cdrecord cdrecord(log, "cdrecord", String("0,0,0"), size % 2 == 0 ? &medium : nullptr);
  if (size % 3 == 0) cdrecord.setOverburnAllowed();
  if (size % 5 == 0) cdrecord.setBlanking();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    try {
      cdrecord.interpret(text.substr(start, end - start).c_str());
    } catch (const Exception&) {
    }
    start = end + 1;
  }
  int written = 0;
  int total = 0;
  cdrecord.getMB(written, total);
  return 0;
}
