// One HTTP request as a browser (or anyone) sends it on the main port, read from a memory
// file through the connection's buffered stream, with the Accept-Language header parsed.
#include <sys/mman.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/SocketInputStream.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("request", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    // A small buffer makes refills, and the tokenizer's mark and reset across them, common.
    SocketInputStream stream(fd, size % 2 == 0 ? 4096 : 7);
    try {
      Log log;
      HTTPRequest request(log, stream);
    } catch (const Exception&) {
    }
  }
  ::close(fd);
  return 0;
}
