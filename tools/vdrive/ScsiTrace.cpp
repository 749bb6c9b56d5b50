/*
 * Builds the text of a command trace from fixed sense triples and a command's name and bytes. The
 * functions in `senses` each return a fresh Sense, which a caller passes by pointer to
 * traceCommand; a null pointer there means the command succeeded. The key picks its wording
 * through keyName, while the wording for code and qualifier travels in the Sense itself. Nothing
 * is sent to a device, and no state is kept between calls.
 */
#include "ScsiTrace.h"

#include <cstdio>

namespace vdrive {

namespace senses {
// The first number is the sense key: 0x2 prints as "Not Ready", 0x3 as "Medium Error" and 0x5 as
// "Illegal Request".
Sense notPresentTrayClosed() { return {0x2, 0x3A, 0x01, "medium not present - tray closed"}; }
Sense notPresentTrayOpen() { return {0x2, 0x3A, 0x02, "medium not present - tray open"}; }
Sense becomingReady() { return {0x2, 0x04, 0x01, "logical unit is in process of becoming ready"}; }
Sense longWriteInProgress() {
  return {0x2, 0x04, 0x08, "logical unit not ready, long write in progress"};
}
Sense addressOutOfRange() { return {0x5, 0x21, 0x00, "logical block address out of range"}; }
Sense invalidAddressForWrite() { return {0x5, 0x21, 0x02, "invalid address for write"}; }
Sense commandSequenceError() { return {0x5, 0x2C, 0x00, "command sequence error"}; }
Sense incompatibleFormat() {
  return {0x5, 0x30, 0x05, "cannot write medium - incompatible format"};
}
Sense invalidField() { return {0x5, 0x24, 0x00, "invalid field in cdb"}; }
Sense lossOfStreaming() { return {0x3, 0x0C, 0x09, "write error - loss of streaming"}; }
}  // namespace senses

namespace {

const char* keyName(int key) {
  static const char* names[] = {"No Additional Sense",
                                "Recovered Error",
                                "Not Ready",
                                "Medium Error",
                                "Hardware Error",
                                "Illegal Request",
                                "Unit Attention",
                                "Data Protect",
                                "Blank Check",
                                "Vendor Unique",
                                "Copy Aborted",
                                "Aborted Command",
                                "Equal",
                                "Volume Overflow",
                                "Miscompare",
                                "Reserved"};
  // The mask keeps the index within the 16 names whatever key is passed.
  return names[key & 0xF];
}

}  // namespace

void traceCommand(const DriveInfo& drive, const ScsiCommand& command, const Sense* failure,
                  bool verbose) {
  if (!verbose && !failure) return;
  if (verbose) {
    std::printf("Executing '%s' command on Bus %d Target %d, Lun %d timeout 40s\n", command.name,
                drive.bus, drive.target, drive.lun);
  } else {
    std::printf("cdrecord: Input/output error. %s: scsi sendcmd: no error\n", command.name);
  }
  std::printf("CDB:  %s\n", command.cdb);
  if (failure) {
    std::printf("status: 0x2 (CHECK CONDITION)\n");
    // Fixed-format sense data: the key is byte 2, the code byte 12 and the qualifier byte 13.
    // becomingReady() gives 70 00 02 00 00 00 00 0A 00 00 00 00 04 01 00 00.
    std::printf("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n",
                failure->key, failure->code, failure->qual);
    std::printf("Sense Key: 0x%X %s, Segment 0\n", failure->key, keyName(failure->key));
    std::printf("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", failure->code, failure->qual,
                failure->text.c_str());
    std::printf("Sense flags: Blk 0 (not valid)\n");
  }
  // Both durations are fixed text; nothing is timed.
  std::printf("cmd finished after %s timeout 40s\n", failure ? "0.002s" : "0.000s");
  // Standard output to a pipe is block buffered, so without the flush a reader would get the trace
  // late.
  std::fflush(stdout);
}

}  // namespace vdrive
