/*
 * Copies a drive's record for readers and hands out free drives. takeFree holds the table lock
 * from finding a drive to marking it, so two callers cannot take the same one; snapshot and
 * writingWithFifoBelow do without that lock.
 */
#include "jobs/DriveStatus.h"

void DriveStatus::setOwner(const String& holderName, const String& peerName) {
  MutexLock hold(ownerLock_);
  ownerUser_ = holderName;
  ownerPeer_ = peerName;
}

DriveStatus::Snapshot DriveStatus::snapshot() const {
  Snapshot copy;
  copy.fifo = fifo();
  // Read before the owner, the reverse of takeFree's writes, so a copy that shows its reservation
  // also has the new owner.
  copy.state = state();
  copy.percent = percent();
  copy.reservedUntil = reservedUntil();
  MutexLock hold(ownerLock_);
  copy.ownerUser = ownerUser_;
  copy.ownerPeer = ownerPeer_;
  return copy;
}

int DriveStatusTable::takeFree(int count, const DriveTaker& taker) {
  if (count > kSize) count = kSize;
  MutexLock hold(lock_);
  for (int i = 0; i < count; ++i) {
    DriveStatus& drive = entries_[static_cast<size_t>(i)];
    if (drive.state() == DriveState::Free) {
      drive.setOwner(taker.holder, taker.peer);
      drive.setReservedUntil(taker.reservedUntil);
      drive.setState(DriveState::Reserved);
      return i;
    }
  }
  return -1;
}

bool DriveStatusTable::writingWithFifoBelow(int count, int percent) const {
  if (count > kSize) count = kSize;
  for (int i = 0; i < count; ++i) {
    const DriveStatus& drive = entries_[static_cast<size_t>(i)];
    if (drive.state() == DriveState::Writing && drive.fifo() < percent) return true;
  }
  return false;
}
