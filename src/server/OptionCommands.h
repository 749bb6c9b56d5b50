// The handler group of the options: the options of the connection's next writing job and the
// commands that set them.
#pragma once

#include "jobs/SessionOptions.h"
#include "server/Command.h"

class ClientConnection;
class Config;

/// Owns the `SessionOptions` of the connection's next job. The protocol version they are
/// reset for is the connection's; whether DVD media can be chosen, the first writer's
/// (`DVDWriter::checkWriter`). Belongs to the connection's thread.
class OptionCommands {
 public:
  /// Options as after `reset` for protocol 1.
  OptionCommands(ClientConnection& connection, const Config& config);
  OptionCommands(const OptionCommands&) = delete;
  OptionCommands& operator=(const OptionCommands&) = delete;

  /// The options of the next job (the jobs read them, and some change them).
  SessionOptions& options() { return options_; }
  /// `SessionOptions::resetOptions` for the configuration's default speed and the
  /// connection's protocol: every option to its start value but the volume id.
  void reset();

  // Each checks its own argument count (OptionCommands.cpp). The commands that only set a
  // flag are rows of the command table.
  void cmdResetOptions(const CommandArgs& args);
  void cmdSetBootImage(const CommandArgs& args);
  void cmdSetCopies(const CommandArgs& args);
  void cmdSetMedium(const CommandArgs& args);
  void cmdSetProtocol(const CommandArgs& args);
  void cmdSetSpeed(const CommandArgs& args);
  void cmdSetVerify(const CommandArgs& args);
  void cmdSetVolumeID(const CommandArgs& args);

 private:
  ClientConnection& connection_;
  const Config& config_;
  SessionOptions options_;
};
