// The handler group of the disc catalogue: a user's discs, the discs that hold a file, and
// one disc's manifest.
#pragma once

#include <string>

#include "core/String.h"
#include "server/Command.h"

class Catalogue;
class ClientConnection;
class ServerContext;
struct CatalogueDisc;
struct CatalogueFile;
struct ConnectionIdentity;

/// Answers from the catalogue for the account logged in to: every reply is HINT lines, then
/// OK. An anonymous client, or a server without a catalogue, gets only the OK. Text fields
/// are written with `WireFormat::encodeName`, an empty one as "%". Belongs to the
/// connection's thread.
class CatalogueCommands {
 public:
  CatalogueCommands(const ConnectionIdentity& identity, ClientConnection& connection,
                    ServerContext& context)
      : identity_(identity), connection_(connection), context_(context) {}
  CatalogueCommands(const CatalogueCommands&) = delete;
  CatalogueCommands& operator=(const CatalogueCommands&) = delete;

  // The commands.
  void cmdListDiscs(const CommandArgs& args);
  void cmdFindDisc(const CommandArgs& args);
  void cmdFindFiles(const CommandArgs& args);
  void cmdGetDiscManifest(const CommandArgs& args);

  /// "disc ID DATE KIND MEDIUM SESSION VOLUME CREATED FILES BYTES RESULT VERIFIED SERVER
  /// WRITER USER", the text of a disc's HINT line.
  static String discLine(const CatalogueDisc& disc);
  /// "file PATH SIZE MTIME SHA256".
  static String fileLine(const CatalogueFile& file);

 private:
  /// The account whose discs the client may see; empty for none.
  std::string account() const;
  /// The catalogue for a client that may see discs: none for an anonymous client or a
  /// server without one; throws when it cannot be opened.
  Catalogue* open() const;

  const ConnectionIdentity& identity_;
  ClientConnection& connection_;
  ServerContext& context_;
};
