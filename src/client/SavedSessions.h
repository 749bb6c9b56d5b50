// Saved sessions and their recorded options: what kiln checks in a session name before the
// server hears of it, which options it records beside a kept session, how they are given
// again, and how a session's size and date are shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Throws, in one sentence, when the server would refuse `name` as the name of a saved
/// session of the account `user`, or keep it changed: empty, a control character, a "/"
/// or "-" (the spool keeps both as "_"), a leading "." (the recorded options are a file of
/// that name), or longer than the spool's directory name leaves room for.
void checkSessionName(const std::string& name, const std::string& user);

/// The option commands of a burn (`options`, as the command line made them) that are kept
/// with a saved session and given again when it is written again: the medium, the speed,
/// the file system's names, the volume name, verifying and closing. What belongs to one
/// write only (the copies, a simulation, blanking, the emptiness check) is left out.
std::vector<std::string> optionsToRecord(const std::vector<std::string>& options);

/// The option commands for writing a saved session again: the `recorded` lines (as the
/// server sends them back, "add setSpeed 4"; other lines are skipped), each replaced by an
/// option of the same command that the person gave now (`given`), then the rest of
/// `given`; with `iso9660Only` without the Rock Ridge and Joliet names. `warnIfNotEmpty`
/// adds the check that the disc holds nothing yet, which belongs to this write.
std::vector<std::string> optionsToReplay(const std::vector<std::string>& recorded,
                                         const std::vector<std::string>& given, bool iso9660Only,
                                         bool warnIfNotEmpty);

/// A session's size for a person: "12 KB" below a megabyte, else "3.4 MB" (units of 1000).
std::string sizeText(uint64_t bytes);

/// A "YYYY-MM-DDTHH:MM:SSZ" date of the server as local time, "YYYY-MM-DD HH:MM"; empty
/// when it is no such date.
std::string localDateText(const std::string& utc);
