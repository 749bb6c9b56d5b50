// The interpreter every connection gets: the command interpreter with DVD+RW writing.
#pragma once

#include "server/Server.h"

/// `Server` with the DVD forms of its virtual operations. The work is done by `DVDWriter`.
class DVDplusRW : public Server {
 public:
  /// Greets the client on `fd`, which this object owns, as `Server` does.
  DVDplusRW(int fd, ServerContext& context);

  /// Throws "<type> does not seem to be a DVD+RW writer" (the first writer's type text)
  /// unless the inquiry at start-up succeeded for the first configured writer.
  void checkDVDWriter() override;
  /// Blanks a DVD+RW with growisofs ("all": zeros over the whole disc; otherwise an empty
  /// file system); any other medium as `Server` does.
  void run_cdrecordBlank(const String& type) override;
  /// Writes the open session to the DVD+RW, formatting and retrying as `DVDWriter` does.
  void writeDVD() override;
};
