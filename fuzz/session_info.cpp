// The info file a session directory keeps ("Kilnhost.info"), as a crash, a full disk or a
// hand edit may leave it; read by the store at start-up and by every reopening.
#include "FuzzSupport.h"
#include "config/File.h"
#include "storage/Session.h"
#include "storage/Store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::workDir() + "/session";
  ::mkdir(dir.c_str(), 0700);
  fuzz::writeBytes(dir + "/" + Store::kInfoName, data, size);
  int files = 0;
  int tracks = 0;
  int sizeInKBytes = 0;
  Session::readInfo(File(dir), files, tracks, sizeInKBytes);
  Session::readInfoSize(File(dir));
  return 0;
}
