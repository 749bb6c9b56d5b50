#include "media/Mail.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"

namespace {

/// Writes all of `text` to the child's standard input. A child that stops reading early must
/// not end the server with SIGPIPE, so the signal is blocked here and a pending one consumed.
bool writeAllInput(Process& process, const std::string& text) {
  sigset_t pipeSet;
  sigset_t oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  size_t done = 0;
  char scratch[512];
  while (done < text.size()) {
    int n = process.writeInput(text.data() + done, static_cast<int>(text.size() - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The pipe is full: make room on the other side too, in case the child waits for us.
      while (process.readOutput(scratch, sizeof scratch) > 0) {
      }
      process.waitForIO();
    } else {
      ok = false;
      break;
    }
  }

  if (!ok && !wasPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  return ok;
}

}  // namespace

bool Mail::send(Log& log, const String& subject, const String& address, const std::string& body,
                int timeoutSeconds) {
  try {
    Process mail(log, "mail");
    mail.addArg("%s", "-s");
    mail.addArg("%s", subject.c_str());
    mail.addArg("%s", address.c_str());
    mail.start(nullptr, false);
    bool sent = writeAllInput(mail, body);
    mail.closeInput();
    try {
      while (mail.readLine(timeoutSeconds) != nullptr) {
      }
    } catch (const Exception& e) {
      log.log(1, emptyString + "Mail: " + e.message);
      mail.terminate();
    }
    int result = mail.getResult();
    if (result != 0) log.log(3, emptyString + "Mail: result of mail = " + result);
    return sent && result == 0;
  } catch (const Exception& e) {
    log.log(1, emptyString + "Mail: " + e.message);
    return false;
  }
}
