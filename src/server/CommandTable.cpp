// The command table of the native protocol: every command with its argument count, the
// checks made before its handler runs, and the handler in its group.
#include <strings.h>

#include <type_traits>

#include "config/Config.h"
#include "core/AnnouncedBytes.h"
#include "core/Exception.h"
#include "jobs/ClientConnection.h"
#include "jobs/SessionOptions.h"
#include "server/AccountCommands.h"
#include "server/Command.h"
#include "server/JobCommands.h"
#include "server/OptionCommands.h"
#include "server/SessionCommands.h"

namespace {

constexpr int kAny = Command::kAnyCount;

// Bits of Command::pathArgs.
constexpr unsigned kPath0 = 1u << 0;
constexpr unsigned kPath1 = 1u << 1;

// Copying needs a reader as well as the switch.
void copyAvailable(const Config& config) {
  if (!config.copySupport() || config.readerCount() < 1) throw Exception("not supported");
}

// The group a handler is a member of, and whether it takes the whole request or only the
// arguments.
template <class Method>
struct HandlerOf;
template <class Group>
struct HandlerOf<void (Group::*)(const CommandArgs&)> {
  using Of = Group;
  static constexpr bool kWholeRequest = false;
};
template <class Group>
struct HandlerOf<void (Group::*)(const CommandRequest&)> {
  using Of = Group;
  static constexpr bool kWholeRequest = true;
};

// The row's handler: `method` called on its group. A method of a class that is no handler
// group does not compile.
template <auto method>
void on(HandlerGroups& groups, const CommandRequest& request) {
  using Handler = HandlerOf<decltype(method)>;
  auto& group = std::get<typename Handler::Of&>(groups);
  if constexpr (Handler::kWholeRequest) {
    (group.*method)(request);
  } else {
    (group.*method)(request.args);
  }
}

using A = AccountCommands;
using J = JobCommands;
using O = OptionCommands;
using S = SessionCommands;

// A command that sets a flag of the next job's options, or switches on a tool's output.
constexpr Command option(const char* name, bool SessionOptions::*field) {
  return {name, nullptr, 0, kAny, false, false, 0, -1, false, nullptr, field, nullptr};
}
constexpr Command setting(const char* name, void (ClientConnection::*field)()) {
  return {name, nullptr, 0, kAny, false, false, 0, -1, false, nullptr, nullptr, field};
}

// name, handler, min, max, login, session, path arguments, size argument, count error
// names the command, availability (and the flag of a flag-setting command).
const Command kCommands[] = {
    {"blank", on<&J::cmdBlank>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"burnCopy", on<&J::cmdBurnCopy>, 0, kAny, false, false, 0, -1, false, &copyAvailable},
    {"burnSession", on<&J::cmdBurnSession>, 0, kAny, false, true, 0, -1, false, nullptr},
    {"changePassword", on<&A::cmdChangePassword>, 1, 1, true, false, 0, -1, false, nullptr},
    {"client", on<&A::cmdClient>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"closeSession", on<&S::cmdCloseSession>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"getSessionInfo", on<&S::cmdGetSessionInfo>, 1, 1, false, false, 0, -1, true, nullptr},
    {"linkFile", on<&S::cmdLinkFile>, 2, 2, false, true, kPath0 | kPath1, -1, false, nullptr},
    {"linkTrack", on<&S::cmdLinkTrack>, 2, 2, false, true, kPath0, -1, false, nullptr},
    {"list", on<&S::cmdList>, 1, 1, false, false, kPath0, -1, false, nullptr},
    {"listProjects", on<&S::cmdListProjects>, 0, 0, false, false, 0, -1, false, nullptr},
    {"listSessions", on<&S::cmdListSessions>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"loadProject", on<&S::cmdLoadProject>, 1, 1, true, false, kPath0, -1, false, nullptr},
    {"login", on<&A::cmdLogin>, 2, 2, false, false, 0, -1, false, nullptr},
    {"mkdir", on<&S::cmdMkdir>, 3, 3, false, true, kPath0, -1, false, nullptr},
    {"newAccount", on<&A::cmdNewAccount>, 2, 2, false, false, 0, -1, false, nullptr},
    {"newSession", on<&S::cmdNewSession>, 0, 1, false, false, 0, -1, false, nullptr},
    {"noop", on<&A::cmdNoop>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"openSession", on<&S::cmdOpenSession>, 0, 1, false, false, 0, -1, false, nullptr},
    {"putFile", on<&S::cmdPutFile>, 4, 4, false, true, kPath0, 1, false, nullptr},
    {"putFileContinue", on<&S::cmdPutFileContinue>, 1, 1, false, true, 0, 0, false, nullptr},
    {"putFileEnd", on<&S::cmdPutFileEnd>, 2, 2, false, true, 0, -1, false, nullptr},
    {"putFileStart", on<&S::cmdPutFileStart>, 1, 1, false, true, kPath0, -1, false, nullptr},
    {"putTrack", on<&S::cmdPutTrack>, 2, 2, false, true, 0, 1, false, nullptr},
    {"quit", on<&A::cmdQuit>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"remove", on<&S::cmdRemove>, 1, 1, false, true, kPath0, -1, false, nullptr},
    {"resetOptions", on<&O::cmdResetOptions>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"saveProject", on<&S::cmdSaveProject>, 1, 1, true, false, kPath0, -1, false, nullptr},
    // The option commands check their own arguments; the flag-setting ones take any.
    option("setBlankTOC", &SessionOptions::blankTOC),
    {"setBootImage", on<&O::cmdSetBootImage>, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setBurnOffline", &SessionOptions::burnOffline),
    option("setCloseCD", &SessionOptions::closeCD),
    {"setCopies", on<&O::cmdSetCopies>, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setDAO", &SessionOptions::dao),
    option("setDVDVideo", &SessionOptions::dvdVideo),
    option("setFormat", &SessionOptions::format),
    option("setHFS", &SessionOptions::hfs),
    option("setHideContents", &SessionOptions::hideContents),
    option("setJoliet", &SessionOptions::joliet),
    option("setLaserOff", &SessionOptions::laserOff),
    {"setMedium", on<&O::cmdSetMedium>, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setOverburn", &SessionOptions::overburn),
    {"setProtocol", on<&O::cmdSetProtocol>, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setRockRidge", &SessionOptions::rockRidge),
    setting("setShowCdrecord", &ClientConnection::showCdrecord),
    setting("setShowMkisofs", &ClientConnection::showMkisofs),
    {"setSpeed", on<&O::cmdSetSpeed>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"setVerify", on<&O::cmdSetVerify>, 0, kAny, false, false, 0, -1, false, nullptr},
    {"setVolumeID", on<&O::cmdSetVolumeID>, 0, kAny, false, false, 0, -1, false, nullptr},
    option("setWarnIfNotEmpty", &SessionOptions::warnIfNotEmpty),
    {"system", on<&A::cmdSystem>, 0, 2, false, false, 0, -1, false, nullptr},
    {"user", on<&A::cmdUser>, 0, 2, false, false, 0, -1, false, nullptr},
    {"vm", on<&A::cmdVm>, 0, kAny, false, false, 0, -1, false, nullptr},
};

}  // namespace

const Command* Command::find(const String& word) {
  for (const Command& command : kCommands) {
    if (strcasecmp(command.name, word.c_str()) == 0) return &command;
  }
  return nullptr;
}

AnnouncedBytes& CommandRequest::data() const {
  if (announced == nullptr) throw Exception("internal error: no announced data");
  return *announced;
}
