// The interpreter every connection gets: the command interpreter with DVD+RW writing.
#pragma once

#include "server/Server.h"

/// `Server` with the DVD forms of its virtual operations.
class DVDplusRW : public Server {
 public:
  /// Greets the client on `fd`, which this object owns, as `Server` does.
  explicit DVDplusRW(int fd);

  /// Throws "<type> does not seem to be a DVD+RW writer" (the first writer's type text)
  /// unless the inquiry at start-up succeeded for the first configured writer.
  void checkDVDWriter() override;
};
