// Taking a writer (and a reader) through the waiting queues, waiting for a disc, and
// giving the drives back.
#pragma once

#include "core/String.h"

class Drives;
class DriveStatus;
class DriveStatusTable;
class Job;
class WaitQueue;

/// The drives one command of a connection holds. A writing command makes one on its stack,
/// takes the drives through it and either calls `release(true)` when it succeeded or lets
/// the destructor release them as a failure, so every path frees the writer and leaves the
/// queues:
///
///     Reservation drives(job);
///     drives.waitForWriter();
///     drives.reserveWriter();
///     ... the work ...
///     drives.release(true);
///
/// Release after a failure ejects a disc that is in the writer when `ejectOnDone` is set
/// (always with `setEjectOnFailure`), then sets the drives free and dequeues them. Every
/// wait here watches the client, whose input cancels; its input is left for the command
/// reader. An offline client cannot cancel, and the waits are plain sleeps.
class Reservation {
 public:
  /// Holds nothing yet. The client's drive tables and queues are used.
  explicit Reservation(Job& job);
  /// `release(false)` unless released already; never throws.
  ~Reservation();
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  /// Enqueues the connection in the writer queue ("too many users at the same time"), waits
  /// until its position is below `writerCount` telling it its rank ("waiting for writer
  /// cancelled" when the client sent anything), then takes the first free writer, which
  /// becomes the connection's writer (state reserved).
  void waitForWriter();
  /// The same with the reader queue, `readerCount` and the reader table ("waiting for
  /// reader cancelled").
  void waitForReader();
  /// Waits for a disc in the connection's writer: ejects first with `ejectOnReservation`,
  /// sends the wait-for-disc text, goes offline with `burnOffline` (else HINT "writer
  /// reserved"), marks the writer reserved until `waitForCD` minutes from now and polls
  /// every 5 seconds. On a disc: HINT "CD detected" and the medium record reset. Throws
  /// "reservation cancelled" or "reservation timeout" after loading the tray.
  void reserveWriter();
  /// 1 when the connection's writer holds no usable disc, 0 when it does; up to 20
  /// attempts of TEST UNIT READY, waiting while the drive is becoming ready. With
  /// `openTray` an empty closed tray is opened from the second attempt on.
  int noDisc(bool openTray);
  /// cdrecord "-eject" on the connection's writer, waiting for its end.
  void ejectWriter();
  /// cdrecord "-load" on the connection's writer, waiting for its end.
  void loadWriter();
  /// cdrecord "-eject" on the connection's reader, waiting for its end.
  void ejectReader();
  /// Sends the wait-for-disc file as INFO lines with its placeholders filled in, or "Please
  /// insert a CD-R(W)!" when it cannot be opened.
  void sendWaitForCDText();

  /// After a failure a disc in the writer is ejected whatever `ejectOnDone` says.
  void setEjectOnFailure() { ejectOnFailure_ = true; }
  /// Gives the drives back: after a failure (`success` false) first ejects a disc in the
  /// writer as described for the class; then writer and reader free and both dequeued.
  /// Later calls do nothing. Never throws: a failing eject is logged.
  void release(bool success);

  /// The status record of the connection's writer (the connection must hold one).
  DriveStatus& writerStatus();
  /// The status record of the connection's reader.
  DriveStatus& readerStatus();

 private:
  // Joins `queue` (setting `queued`), waits for a place among the first `count` and takes
  // the first free drive of `table`; throws `cancelled` when the client cancels.
  int takeDrive(WaitQueue& queue, DriveStatusTable& table, int count, bool& queued,
                const char* cancelled);

  Job& job_;
  Drives& drives_;
  bool inWriterQueue_ = false;
  bool inReaderQueue_ = false;
  bool tookWriter_ = false;
  bool tookReader_ = false;
  bool ejectOnFailure_ = false;
  bool released_ = false;
};
