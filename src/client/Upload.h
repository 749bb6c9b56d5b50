// Sending local files, trees and audio tracks into the open session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class NativeClient;
class Progress;

/// One entry of an upload: a directory to make or a file to send, by its name in the
/// session. `local` is where the bytes are read: for a file reached through a link, the
/// link's own path (reading it reads its target).
struct UploadItem {
  std::string local;
  std::string name;
  bool directory = false;
  uint64_t size = 0;
  mode_t mode = 0;
  time_t mtime = 0;
};

/// How the disc's file system will show the names, and what the user allows.
struct PlanOptions {
  /// Rock Ridge names: deep trees and long names as they are. Without it (plain ISO 9660)
  /// mkisofs leaves out what lies deeper than `kPlainDepth` names.
  bool rockRidge = true;
  /// Joliet names as well: at most `kJolietLength` characters, so two longer names that
  /// begin alike would be one name there (mkisofs then fails the image).
  bool joliet = true;
  /// Whether the server writes names as UTF-8 (its `useUTF8`); otherwise non-ASCII
  /// characters become single bytes or "_".
  bool utf8 = true;
  /// Follow links that lead out of the tree given on the command line.
  bool followOutside = false;
};

/// The deepest name a plain ISO 9660 file system of mkisofs holds, in names from the top
/// (seven directories and a file).
constexpr int kPlainDepth = 7;
/// The longest Joliet name mkisofs writes without its long-name switch, in UTF-16 units.
constexpr size_t kJolietLength = 64;

/// What `paths` put on the disc: the contents of each directory at the top, a file under
/// its own name. Directories come before what they hold, entries of a directory in the
/// order of their names. A link is burned as what it leads to under its own name: a link
/// to a file as that file, a link to a directory as that directory's tree. Left out, each
/// with a line through `warn` that says so: a link that leads out of the tree given on the
/// command line (unless `followOutside`), a dangling link, a link to a directory that
/// holds it (a loop), and whatever is neither a file nor a directory. Throws, before
/// anything is sent, when a path cannot be read, when two entries become the same name on
/// the disc (naming both), and for a tree too deep for a disc without Rock Ridge (naming
/// the first entry that would be lost and how many there are).
std::vector<UploadItem> planUpload(const std::vector<std::string>& paths,
                                   const PlanOptions& options,
                                   const std::function<void(const std::string&)>& warn);

/// The bytes of the files of `items`.
uint64_t uploadBytes(const std::vector<UploadItem>& items);

/// A name as the server writes it after it decoded `encodeName(name)`: itself when the
/// server writes UTF-8 and the name is well-formed UTF-8; bytes that are not UTF-8 are read
/// as Latin-1 characters; without UTF-8 a character up to U+00FF becomes that one byte and
/// any other "_".
std::string nameOnDisc(const std::string& name, bool utf8);

/// A name as an argument of protocol 4: printable ASCII as it is, "%" and other bytes as
/// %XX, and each well-formed UTF-8 sequence as one %uXXXX (a character beyond U+FFFF as the
/// %uXXXX pair of its UTF-16 surrogates).
std::string encodeName(const std::string& name);

/// Makes the directories and sends the files of `items`, each file streamed in large
/// pieces after its "putFile" line, and reports the bytes to `progress`. `interrupted` is
/// asked between pieces; when it says yes the upload stops with "interrupted". Throws the
/// server's text when it refuses a command, and "FILE changed while it was sent" when a
/// file shrank (the announced bytes are still sent, so the connection stays in step).
void uploadItems(NativeClient& client, const std::vector<UploadItem>& items, Progress& progress,
                 const std::function<bool()>& interrupted);

/// The track type the server takes for a local audio file by its extension ("wav", "mp3",
/// "ogg"); throws for any other.
std::string trackType(const std::string& local);

/// Looks at the start of an audio file as the server will: throws, naming the file, for a
/// WAV without a RIFF/WAVE header, an MP3 without a frame header, and an Ogg file without a
/// Vorbis identification header or whose sound is not 44.1 kHz stereo (the server refuses
/// those only once they are uploaded).
void checkTrack(const std::string& local);

/// Sends each file of `locals` as a track with "putTrack".
void uploadTracks(NativeClient& client, const std::vector<std::string>& locals,
                  Progress& progress, const std::function<bool()>& interrupted);

/// Sends the ISO image `local` of `size` bytes as the session's one track, an image track
/// ("putTrack iso"), which the server writes as it is.
void uploadImage(NativeClient& client, const std::string& local, uint64_t size, Progress& progress,
                 const std::function<bool()>& interrupted);
