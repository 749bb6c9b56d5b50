// The command table of the native protocol: every command with its argument count, the
// checks made before its handler runs, and the handler.
#include <strings.h>

#include "config/Config.h"
#include "core/Exception.h"
#include "server/Server.h"

namespace {

constexpr int kAny = Server::kAnyCount;

// Bits of Command::pathArgs.
constexpr unsigned kPath0 = 1u << 0;
constexpr unsigned kPath1 = 1u << 1;

// Copying needs a reader as well as the switch.
void copyAvailable(const Config& config) {
  if (!config.copySupport() || config.readerCount() < 1) throw Exception("not supported");
}

using S = Server;

// A command that sets a flag of the next job's options, or switches on a tool's output.
constexpr Server::Command option(const char* name, bool SessionOptions::*field) {
  return {name, nullptr, 0, kAny, false, false, 0, -1, false, nullptr, field, nullptr};
}
constexpr Server::Command setting(const char* name, void (ClientConnection::*field)()) {
  return {name, nullptr, 0, kAny, false, false, 0, -1, false, nullptr, nullptr, field};
}

}  // namespace

// name, handler, min, max, login, session, path arguments, size argument, count error
// names the command, availability (and the flag of a flag-setting command).
const Server::Command Server::commandTable[] = {
    {"blank", &S::cmdBlank, 0, kAny, false, false, 0, -1, false, nullptr},
    {"burnCopy", &S::cmdBurnCopy, 0, kAny, false, false, 0, -1, false, &copyAvailable},
    {"burnSession", &S::cmdBurnSession, 0, kAny, false, true, 0, -1, false, nullptr},
    {"changePassword", &S::cmdChangePassword, 1, 1, true, false, 0, -1, false, nullptr},
    {"client", &S::cmdClient, 0, kAny, false, false, 0, -1, false, nullptr},
    {"closeSession", &S::cmdCloseSession, 0, kAny, false, false, 0, -1, false, nullptr},
    {"getSessionInfo", &S::cmdGetSessionInfo, 1, 1, false, false, 0, -1, true, nullptr},
    {"linkFile", &S::cmdLinkFile, 2, 2, false, true, kPath0 | kPath1, -1, false, nullptr},
    {"linkTrack", &S::cmdLinkTrack, 2, 2, false, true, kPath0, -1, false, nullptr},
    {"list", &S::cmdList, 1, 1, false, false, kPath0, -1, false, nullptr},
    {"listProjects", &S::cmdListProjects, 0, 0, false, false, 0, -1, false, nullptr},
    {"listSessions", &S::cmdListSessions, 0, kAny, false, false, 0, -1, false, nullptr},
    {"loadProject", &S::cmdLoadProject, 1, 1, true, false, kPath0, -1, false, nullptr},
    {"login", &S::cmdLogin, 2, 2, false, false, 0, -1, false, nullptr},
    {"mkdir", &S::cmdMkdir, 3, 3, false, true, kPath0, -1, false, nullptr},
    {"newAccount", &S::cmdNewAccount, 2, 2, false, false, 0, -1, false, nullptr},
    {"newSession", &S::cmdNewSession, 0, 1, false, false, 0, -1, false, nullptr},
    {"noop", &S::cmdNoop, 0, kAny, false, false, 0, -1, false, nullptr},
    {"openSession", &S::cmdOpenSession, 0, 1, false, false, 0, -1, false, nullptr},
    {"putFile", &S::cmdPutFile, 4, 4, false, true, kPath0, 1, false, nullptr},
    {"putFileContinue", &S::cmdPutFileContinue, 1, 1, false, true, 0, 0, false, nullptr},
    {"putFileEnd", &S::cmdPutFileEnd, 2, 2, false, true, 0, -1, false, nullptr},
    {"putFileStart", &S::cmdPutFileStart, 1, 1, false, true, kPath0, -1, false, nullptr},
    {"putTrack", &S::cmdPutTrack, 2, 2, false, true, 0, 1, false, nullptr},
    {"quit", &S::cmdQuit, 0, kAny, false, false, 0, -1, false, nullptr},
    {"remove", &S::cmdRemove, 1, 1, false, true, kPath0, -1, false, nullptr},
    {"resetOptions", &S::cmdResetOptions, 0, kAny, false, false, 0, -1, false, nullptr},
    {"saveProject", &S::cmdSaveProject, 1, 1, true, false, kPath0, -1, false, nullptr},
    // The option commands check their own arguments; the flag-setting ones take any.
    option("setBlankTOC", &SessionOptions::blankTOC),
    {"setBootImage", &S::cmdSetBootImage, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setBurnOffline", &SessionOptions::burnOffline),
    option("setCloseCD", &SessionOptions::closeCD),
    {"setCopies", &S::cmdSetCopies, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setDAO", &SessionOptions::dao),
    option("setDVDVideo", &SessionOptions::dvdVideo),
    option("setFormat", &SessionOptions::format),
    option("setHFS", &SessionOptions::hfs),
    option("setHideContents", &SessionOptions::hideContents),
    option("setJoliet", &SessionOptions::joliet),
    option("setLaserOff", &SessionOptions::laserOff),
    {"setMedium", &S::cmdSetMedium, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setOverburn", &SessionOptions::overburn),
    {"setProtocol", &S::cmdSetProtocol, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setRockRidge", &SessionOptions::rockRidge),
    setting("setShowCdrecord", &ClientConnection::showCdrecord),
    setting("setShowMkisofs", &ClientConnection::showMkisofs),
    {"setSpeed", &S::cmdSetSpeed, 0, kAny, false, false, 0, -1, false, nullptr},
    {"setVerify", &S::cmdSetVerify, 0, kAny, false, false, 0, -1, false, nullptr},
    {"setVolumeID", &S::cmdSetVolumeID, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setWarnIfNotEmpty", &SessionOptions::warnIfNotEmpty),
    {"system", &S::cmdSystem, 0, 2, false, false, 0, -1, false, nullptr},
    {"user", &S::cmdUser, 0, 2, false, false, 0, -1, false, nullptr},
    {"vm", &S::cmdVm, 0, kAny, false, false, 0, -1, false, nullptr},
};

const Server::Command* Server::findCommand(const String& word) {
  for (const Command& command : commandTable) {
    if (strcasecmp(command.name, word.c_str()) == 0) return &command;
  }
  return nullptr;
}
