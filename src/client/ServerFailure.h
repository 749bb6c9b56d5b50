// The failures a server names in its "ERR" lines, as codes for the client. The protocol
// carries no codes: the server sends its own words, the same in every version, and this
// table is the one place where the client knows them.
#pragma once

#include <string>

enum class ServerFailure {
  /// Any other text: shown as it came.
  Other,
  /// An upload over the session's limit ("session to big").
  SessionTooBig,
  /// The disc in the writer holds data ("medium is not empty").
  MediumNotEmpty,
  /// The session is larger than the room on the disc ("may not fit").
  MayNotFit,
  /// No session can be added to the disc ("disc is closed").
  DiscClosed,
  /// An audio CD asked for on another disc ("disc is not a CD").
  NotACD,
  /// A blank asked for on a CD-R ("disc is not rewritable").
  NotRewritable,
  /// A DVD job on another disc ("disc is not a DVD").
  NotADVD,
  /// A copy without a disc to read ("no disc in the reader").
  NoDiscInReader,
  /// A copy onto a disc that is not blank ("disc is not blank", "disc for copy N is not
  /// blank").
  DiscNotBlank,
  /// A writing or imaging tool failed without words of the server's own ("unknown cdrecord
  /// error", "cdrdao failed", "growisofs failed", "can't make CD-image").
  ToolFailed,
};

/// What a failure's text names.
struct ServerFailureText {
  ServerFailure failure = ServerFailure::Other;
  /// Of DiscNotBlank: the copy the disc was put in for ("disc for copy N"), 0 for the disc
  /// in the writer.
  int copy = 0;
};

/// The failure the text after "ERR " names; Other for a text not in the table.
ServerFailureText readServerFailure(const std::string& text);

/// The server's words for `failure` (the first of them where it has several; "" for Other).
const char* serverWords(ServerFailure failure);
