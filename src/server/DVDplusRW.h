// The interpreter every connection gets: the command interpreter with DVD+RW writing.
#pragma once

#include "server/MediaSupport.h"
#include "server/Server.h"

/// The DVD forms of the media operations. The work is done by `DVDWriter`.
class DVDplusRWSupport : public MediaSupport {
 public:
  /// Throws "<type> does not seem to be a DVD+RW writer" (the first writer's type text)
  /// unless the inquiry at start-up succeeded for the first configured writer.
  void checkDVDWriter(const Config& config) const override;
  /// Blanks a DVD+RW with growisofs ("all": zeros over the whole disc; otherwise an empty
  /// file system); any other medium as `MediaSupport` does.
  void blank(BurnClient& client, const String& type) const override;
  /// Writes the open session to the DVD+RW, formatting and retrying as `DVDWriter` does.
  void writeDVD(BurnClient& client) const override;
};

/// `Server` whose jobs write DVD+RW and DVD+R media too (`DVDplusRWSupport`).
class DVDplusRW final : public Server {
 public:
  /// Greets the client on `fd`, which this object owns, as `Server` does.
  DVDplusRW(int fd, ServerContext& context);
};
