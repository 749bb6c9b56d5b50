#include "core/Thread.h"

#include <pthread.h>

namespace {
void* threadBody(void* arg) {
  auto* self = static_cast<Thread*>(arg);
  self->run();
  delete self;
  return nullptr;
}
}  // namespace

int Thread::start() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // Connection threads are many and shallow; a modest stack keeps a thousand of them cheap in address space.
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t id;
  int rc = pthread_create(&id, &attr, threadBody, this);
  pthread_attr_destroy(&attr);
  return rc;
}
