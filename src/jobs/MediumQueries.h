// Short cdrecord runs that tell what is on the disc in the connection's writer.
#pragma once

class Job;

/// The table of contents, the ATIP and the multi-session information of the disc in the
/// connection's writer, each into the connection's `MediumInfo`. Each run writes its output
/// to the connection's next child log. Exceptions of cdrecord's parser pass on.
class MediumQueries {
 public:
  /// Sets the blank flag: 1 unless a "track:" line came. The exit status is not used.
  static void readTOC(Job& job);
  /// Fills the fields cdrecord's ATIP lines give (blocks, sector size, erasable,
  /// manufacturer index). The exit status is not used.
  static void readATIP(Job& job);
  /// Sets the last session start and next writable address from a first line "%d,%d" (both
  /// 0 when it is not one) and sends HINT "msinfo <2*start> <2*next>". Throws "invalid
  /// session offset" when the start lies beyond the next address, and "disc is closed" when
  /// cdrecord finds no address to write a further session at.
  static void readMsinfo(Job& job);
};
