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
/// session.
struct UploadItem {
  std::string local;
  std::string name;
  bool directory = false;
  uint64_t size = 0;
  mode_t mode = 0;
  time_t mtime = 0;
};

/// What `paths` put on the disc, as a file system image made of them shows it: the contents
/// of each directory at the top, a file under its own name. Directories come before what
/// they hold. Entries that are neither files nor directories, and links to directories,
/// are left out with a warning through `warn`. Throws when a path cannot be read and when
/// two paths bring a file of the same name.
std::vector<UploadItem> planUpload(const std::vector<std::string>& paths,
                                   const std::function<void(const std::string&)>& warn);

/// A name as an argument of protocol 4: printable ASCII as it is, "%" and other bytes as
/// %XX, and each well-formed UTF-8 sequence of the basic plane as one %uXXXX.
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

/// Sends each file of `locals` as a track with "putTrack".
void uploadTracks(NativeClient& client, const std::vector<std::string>& locals,
                  Progress& progress, const std::function<bool()>& interrupted);
