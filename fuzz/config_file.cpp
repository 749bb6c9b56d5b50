// The configuration file as an administrator (or a careless editor) leaves it: the
// fuzzer's bytes are the whole file, read by the targets' configuration.
#include "FuzzSupport.h"
#include "config/Config.h"
#include "core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty file would be replaced by the generated default; that is a path of its own.
  if (size == 0) return 0;
  fuzz::writeBytes(fuzz::workDir() + "/config", data, size);
  try {
    fuzz::config().read();
  } catch (const Exception&) {
  }
  return 0;
}
