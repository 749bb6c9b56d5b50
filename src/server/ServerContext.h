// The process's services as the command interpreter sees them.
#pragma once

#include <atomic>
#include <cstdint>

#include "jobs/ClientConnection.h"
#include "server/ConnectionPlaces.h"
#include "server/SavedLines.h"

class Accounts;
class CatalogueAccess;
class Config;
class Drives;
class Log;
class Statistics;
class Store;

/// What the interpreters of one context share over their threads.
struct Interpreters {
  /// Interpreters in existence.
  std::atomic<int32_t> live{0};
  /// The number the next interpreter takes; the first connection is 1.
  std::atomic<int32_t> next{1};
  /// The places of the admitted connections.
  ConnectionPlaces places;
  /// The unknown command lines saved.
  SavedLines savedLines;

  /// Interpreters made so far.
  int32_t made() const { return next.load() - 1; }
};

/// The services every interpreter of the process shares: the configuration, the log, the
/// store, the drive tables, the accounts and the statistics files. The configuration and the
/// log are there from the start and outlive the context. Whoever owns the services (the daemon's
/// main, a test) publishes each one here once it is whole; the store, the drives and the accounts
/// may come late, when a reload finds a configuration in error mended, so each is read through an
/// atomic pointer and is none until then. A published object stays for the life of the
/// context and is never replaced. The context also holds what its interpreters share
/// (`Interpreters`), so it must outlive every interpreter made with it.
class ServerContext {
 public:
  ServerContext(Config& config, Log& log) : config_(config), log_(log) {}
  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;

  Config& config() const { return config_; }
  Log& log() const { return log_; }
  Store* store() const { return store_.load(); }
  Drives* drives() const { return drives_.load(); }
  Accounts* accounts() const { return accounts_.load(); }
  Statistics* statistics() const { return statistics_.load(); }
  /// The disc catalogue, or none while it is off (or could not be opened).
  CatalogueAccess* catalogue() const { return catalogue_.load(); }
  Interpreters& interpreters() { return interpreters_; }
  /// How long a reply may wait for the client to take it in (ClientConnection::send).
  int sendMilliseconds() const { return sendMilliseconds_; }
  /// Set before the first interpreter is made.
  void setSendMilliseconds(int ms) { sendMilliseconds_ = ms; }

  void publish(Store* store) { store_.store(store); }
  void publish(Drives* drives) { drives_.store(drives); }
  void publish(Accounts* accounts) { accounts_.store(accounts); }
  void publish(Statistics* statistics) { statistics_.store(statistics); }
  void publish(CatalogueAccess* catalogue) { catalogue_.store(catalogue); }

 private:
  Config& config_;
  Log& log_;
  std::atomic<Store*> store_{nullptr};
  std::atomic<Drives*> drives_{nullptr};
  std::atomic<Accounts*> accounts_{nullptr};
  std::atomic<Statistics*> statistics_{nullptr};
  std::atomic<CatalogueAccess*> catalogue_{nullptr};
  Interpreters interpreters_;
  int sendMilliseconds_ = ClientConnection::kSendSeconds * 1000;
};
