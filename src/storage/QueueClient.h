// The connection as a waiting queue sees it: its number, a way to tell it its rank, and a
// way to wait for it to cancel.
#pragma once

#include "core/String.h"

/// What `WaitQueue::waitForService` needs of the connection that waits. The command
/// interpreter provides it; the storage code never depends on the interpreter itself.
class QueueClient {
 public:
  virtual ~QueueClient() = default;
  /// The connection number that stands for this client in a queue.
  virtual int queueId() const = 0;
  /// Sends a HINT line with `text` to the client (an offline client gets nothing).
  virtual void tellClient(const String& text) = 0;
  /// Waits up to `seconds` for the client. True when the client cancelled: it sent
  /// anything, or its stream ended or failed. The input is left unread. An offline client
  /// cannot cancel: the wait is a plain sleep and the result false.
  virtual bool waitForCancel(int seconds) = 0;
};
