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
  return {.name = name, .option = field};
}
constexpr Command setting(const char* name, void (ClientConnection::*field)()) {
  return {.name = name, .setting = field};
}

// Each row names what it sets; the rest keeps the defaults of Command (any count of
// arguments, nothing required or checked).
const Command kCommands[] = {
    {.name = "blank", .handler = on<&J::cmdBlank>},
    {.name = "burnCopy", .handler = on<&J::cmdBurnCopy>, .available = &copyAvailable},
    {.name = "burnSession", .handler = on<&J::cmdBurnSession>, .session = true},
    {.name = "changePassword",
     .handler = on<&A::cmdChangePassword>,
     .minArgs = 1,
     .maxArgs = 1,
     .login = true,
     .password = true},
    {.name = "client", .handler = on<&A::cmdClient>},
    {.name = "closeSession", .handler = on<&S::cmdCloseSession>},
    {.name = "getSessionInfo",
     .handler = on<&S::cmdGetSessionInfo>,
     .minArgs = 1,
     .maxArgs = 1,
     .countErrorNamesCommand = true},
    {.name = "linkFile",
     .handler = on<&S::cmdLinkFile>,
     .minArgs = 2,
     .maxArgs = 2,
     .session = true,
     .pathArgs = kPath0 | kPath1},
    {.name = "linkTrack",
     .handler = on<&S::cmdLinkTrack>,
     .minArgs = 2,
     .maxArgs = 2,
     .session = true,
     .pathArgs = kPath0},
    {.name = "list", .handler = on<&S::cmdList>, .minArgs = 1, .maxArgs = 1, .pathArgs = kPath0},
    {.name = "listProjects", .handler = on<&S::cmdListProjects>, .maxArgs = 0},
    {.name = "listSessions", .handler = on<&S::cmdListSessions>},
    {.name = "loadProject",
     .handler = on<&S::cmdLoadProject>,
     .minArgs = 1,
     .maxArgs = 1,
     .login = true,
     .pathArgs = kPath0},
    {.name = "login", .handler = on<&A::cmdLogin>, .minArgs = 2, .maxArgs = 2, .password = true},
    {.name = "mkdir",
     .handler = on<&S::cmdMkdir>,
     .minArgs = 3,
     .maxArgs = 3,
     .session = true,
     .pathArgs = kPath0},
    {.name = "newAccount",
     .handler = on<&A::cmdNewAccount>,
     .minArgs = 2,
     .maxArgs = 2,
     .password = true},
    {.name = "newSession", .handler = on<&S::cmdNewSession>, .maxArgs = 1},
    {.name = "noop", .handler = on<&A::cmdNoop>},
    {.name = "openSession", .handler = on<&S::cmdOpenSession>, .maxArgs = 1},
    {.name = "putFile",
     .handler = on<&S::cmdPutFile>,
     .minArgs = 4,
     .maxArgs = 4,
     .session = true,
     .pathArgs = kPath0,
     .sizeArg = 1},
    {.name = "putFileContinue",
     .handler = on<&S::cmdPutFileContinue>,
     .minArgs = 1,
     .maxArgs = 1,
     .session = true,
     .sizeArg = 0},
    {.name = "putFileEnd",
     .handler = on<&S::cmdPutFileEnd>,
     .minArgs = 2,
     .maxArgs = 2,
     .session = true},
    {.name = "putFileStart",
     .handler = on<&S::cmdPutFileStart>,
     .minArgs = 1,
     .maxArgs = 1,
     .session = true,
     .pathArgs = kPath0},
    {.name = "putTrack",
     .handler = on<&S::cmdPutTrack>,
     .minArgs = 2,
     .maxArgs = 2,
     .session = true,
     .sizeArg = 1},
    {.name = "quit", .handler = on<&A::cmdQuit>},
    {.name = "remove",
     .handler = on<&S::cmdRemove>,
     .minArgs = 1,
     .maxArgs = 1,
     .session = true,
     .pathArgs = kPath0},
    {.name = "resetOptions", .handler = on<&O::cmdResetOptions>},
    {.name = "saveProject",
     .handler = on<&S::cmdSaveProject>,
     .minArgs = 1,
     .maxArgs = 1,
     .login = true,
     .pathArgs = kPath0},
    // The option commands check their own arguments; the flag-setting ones take any.
    option("setBlankTOC", &SessionOptions::blankTOC),
    {.name = "setBootImage", .handler = on<&O::cmdSetBootImage>},
    option("setBurnOffline", &SessionOptions::burnOffline),
    option("setCloseCD", &SessionOptions::closeCD),
    {.name = "setCopies", .handler = on<&O::cmdSetCopies>},
    option("setDAO", &SessionOptions::dao),
    option("setDVDVideo", &SessionOptions::dvdVideo),
    option("setFormat", &SessionOptions::format),
    option("setHFS", &SessionOptions::hfs),
    option("setHideContents", &SessionOptions::hideContents),
    option("setJoliet", &SessionOptions::joliet),
    option("setLaserOff", &SessionOptions::laserOff),
    {.name = "setMedium", .handler = on<&O::cmdSetMedium>},
    option("setOverburn", &SessionOptions::overburn),
    {.name = "setProtocol", .handler = on<&O::cmdSetProtocol>},
    option("setRockRidge", &SessionOptions::rockRidge),
    setting("setShowCdrecord", &ClientConnection::showCdrecord),
    setting("setShowMkisofs", &ClientConnection::showMkisofs),
    {.name = "setSpeed", .handler = on<&O::cmdSetSpeed>},
    {.name = "setVerify", .handler = on<&O::cmdSetVerify>},
    {.name = "setVolumeID", .handler = on<&O::cmdSetVolumeID>},
    option("setWarnIfNotEmpty", &SessionOptions::warnIfNotEmpty),
    {.name = "system", .handler = on<&A::cmdSystem>, .maxArgs = 2},
    {.name = "user", .handler = on<&A::cmdUser>, .maxArgs = 2},
    {.name = "vm", .handler = on<&A::cmdVm>},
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
