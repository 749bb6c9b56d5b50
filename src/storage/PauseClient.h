// The connection whose upload or deletion waits while a disc is written, as the store's
// pause sees it, and which connection that is on the calling thread.
#pragma once

#include <chrono>

/// What `Store::waitWhileWriting` needs of the client whose work pauses: to be told, and to
/// be watched for hanging up. The command interpreter provides it; the storage code never
/// depends on the interpreter itself.
class PauseClient {
 public:
  virtual ~PauseClient() = default;
  /// A pause of this client's upload or deletion begins: told once per pause, not per
  /// piece.
  virtual void pauseBegins() = 0;
  /// The pause is over and the work goes on.
  virtual void pauseEnded() = 0;
  /// Waits up to `wait` for the client to hang up, reading nothing: true once its stream
  /// has ended or failed. Bytes it sends meanwhile (the rest of an upload) do not end the
  /// wait. An offline client is not watched: a plain sleep, then false.
  virtual bool waitForHangUp(std::chrono::milliseconds wait) = 0;

  /// The client whose command the calling thread runs, or null when it runs none (the end
  /// of a connection, a test that drives the store directly).
  static PauseClient* serving();

  /// While one lives, the store's pauses on this thread are `client`'s. The interpreter
  /// makes one around its command loop.
  class Serving {
   public:
    explicit Serving(PauseClient& client);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    PauseClient* previous_;
  };
};
