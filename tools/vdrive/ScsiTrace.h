// The SCSI command traces and sense reports that cdrecord prints.
#pragma once

#include <string>

#include "DriveTable.h"

namespace vdrive {

/// Sense data of a failed command: key, additional sense code and qualifier, and the text
/// cdrecord shows for the code.
struct Sense {
  int key = 0;
  int code = 0;
  int qual = 0;
  std::string text;
};

/// Commands the virtual drives trace, with their command blocks.
struct ScsiCommand {
  const char* name;  ///< as in "Executing 'test unit ready' command"
  const char* cdb;   ///< the command block in hex, opcode first
};

namespace commands {
constexpr ScsiCommand testUnitReady{"test unit ready", "00 00 00 00 00 00"};
constexpr ScsiCommand inquiry{"inquiry", "12 00 00 00 24 00"};
constexpr ScsiCommand write{"write_g1", "2A 00 00 00 00 00 00 00 1F 00"};
constexpr ScsiCommand blank{"blank unit", "A1 11 00 00 00 00 00 00 00 00 00 00"};
constexpr ScsiCommand closeSession{"close track/session", "5B 00 02 00 00 00 00 00 00 00"};
}  // namespace commands

namespace senses {
Sense notPresentTrayClosed();
Sense notPresentTrayOpen();
Sense becomingReady();
Sense longWriteInProgress();
Sense addressOutOfRange();
Sense invalidAddressForWrite();
Sense commandSequenceError();
Sense incompatibleFormat();
Sense invalidField();
/// A buffer underrun on a drive without BURN-Free.
Sense lossOfStreaming();
}  // namespace senses

/// Prints on standard output what cdrecord prints for one command: with `verbose` (-V) the
/// "Executing" line, then the command block and, when it failed, the status and sense lines,
/// and the "cmd finished" line. A failing command is reported also without `verbose`.
void traceCommand(const DriveInfo& drive, const ScsiCommand& command, const Sense* failure,
                  bool verbose);

}  // namespace vdrive
