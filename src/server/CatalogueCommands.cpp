// The catalogue's commands: listDiscs, findDisc, findFiles and getDiscManifest.
#include "server/CatalogueCommands.h"

#include <string>

#include "core/Exception.h"
#include "core/Log.h"
#include "jobs/Catalogue.h"
#include "jobs/ClientConnection.h"
#include "server/ConnectionIdentity.h"
#include "server/ServerContext.h"
#include "server/WireFormat.h"

namespace {

/// A text field of a reply line (a name, a path): encoded, or "%" when empty.
String text(const std::string& value) {
  if (value.empty()) return String("%");
  return WireFormat::encodeName(String(value.c_str()));
}

/// A field of the server's own making (a date, a word, hex digits): as it is, or "%".
String field(const std::string& value) { return String(value.empty() ? "%" : value.c_str()); }

String field(int64_t n) { return String(std::to_string(n).c_str()); }

}  // namespace

Catalogue* CatalogueCommands::open() const {
  CatalogueAccess* access = context_.catalogue();
  if (access == nullptr || account().empty()) return nullptr;
  return &access->get();
}

std::string CatalogueCommands::account() const {
  if (!identity_.loggedIn()) return std::string();
  return identity_.userName.str();
}

String CatalogueCommands::discLine(const CatalogueDisc& d) {
  return emptyString + "disc " + field(d.id) + " " + field(d.writtenAt) + " " + field(d.kind) +
         " " + field(d.medium) + " " + field(d.session) + " " + text(d.volume) + " " +
         field(d.created) + " " + field(d.files) + " " + field(d.bytes) + " " + field(d.result) +
         " " + field(d.verified) + " " + text(d.server) + " " + text(d.writer) + " " +
         text(d.account);
}

String CatalogueCommands::fileLine(const CatalogueFile& f) {
  return emptyString + "file " + text(f.path) + " " + field(f.size) + " " + field(f.mtime) + " " +
         field(f.sha256);
}

void CatalogueCommands::cmdListDiscs(const CommandArgs& args) {
  Catalogue* catalogue = open();
  const std::string who = account();
  if (catalogue != nullptr && !who.empty()) {
    const std::string filter = args.empty() ? std::string() : args[0].str();
    for (const CatalogueDisc& d : catalogue->listDiscs(who, filter)) {
      connection_.toClient("HINT", discLine(d));
    }
  }
  connection_.OK("%s", "");
}

void CatalogueCommands::cmdFindDisc(const CommandArgs& args) {
  Catalogue* catalogue = open();
  const std::string who = account();
  if (catalogue != nullptr && !who.empty()) {
    // The disc line's "%" for a field the disc lacks finds it as it was shown.
    auto given = [](const String& arg) { return arg == "%" ? std::string() : arg.str(); };
    for (const CatalogueDisc& d : catalogue->findDisc(who, given(args[0]), given(args[1]))) {
      connection_.toClient("HINT", discLine(d));
    }
  }
  connection_.OK("%s", "");
}

void CatalogueCommands::cmdFindFiles(const CommandArgs& args) {
  Catalogue* catalogue = open();
  const std::string who = account();
  if (catalogue != nullptr && !who.empty()) {
    for (const CatalogueMatch& m : catalogue->findFiles(who, args[0].str())) {
      connection_.toClient("HINT", discLine(m.disc));
      for (const CatalogueFile& f : m.files) connection_.toClient("HINT", fileLine(f));
    }
  }
  connection_.OK("%s", "");
}

void CatalogueCommands::cmdGetDiscManifest(const CommandArgs& args) {
  Catalogue* catalogue = open();
  const std::string who = account();
  int64_t id = 0;
  const std::string& text = args[0].str();
  bool number = !text.empty() && text.size() < 19;
  for (char c : text) number = number && c >= '0' && c <= '9';
  if (number) id = std::stoll(text);
  std::optional<CatalogueManifest> m;
  if (catalogue != nullptr && !who.empty() && number) m = catalogue->manifest(who, id);
  if (!m) throw Exception("no such disc");
  connection_.toClient("HINT", discLine(m->disc));
  for (const CatalogueFile& f : m->files) connection_.toClient("HINT", fileLine(f));
  for (const CatalogueTrack& t : m->tracks) {
    if (m->disc.kind == "image") {
      connection_.toClient("HINT", emptyString + "image " + field(t.bytes) + " " + field(t.sha256));
    } else {
      connection_.toClient("HINT", emptyString + "track " + field(t.number) + " " + field(t.bytes) +
                                       " " + field(t.sha256));
    }
  }
  connection_.OK("%s", "");
}
