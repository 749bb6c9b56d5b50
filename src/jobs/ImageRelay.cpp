/*
 * Passes an image from one descriptor into a pipe on a thread of its own, and picks the volume
 * label out of the bytes going by. The thread pumps until the end, an error or a stop, then closes
 * its two descriptors. takeOutput gives away the pipe's reading end, and finish waits for the
 * thread and returns the label. A second pipe carries the destructor's stop.
 */
#include "jobs/ImageRelay.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "core/Exception.h"
#include "jobs/DiscHashes.h"

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits until `fd` is ready for `events` or the stop pipe says stop; false for stop.
bool waitFor(int fd, short events, int stop) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stop is looked at first, so it wins over waiting data. Hang-ups and errors count as ready;
    // the read or write that follows reports them.
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

}  // namespace

// Takes over source at once: no destructor runs after a throw here, so the failure paths close it
// themselves.
ImageRelay::ImageRelay(int source) : source_(source) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    closeFd(source_);
    throw Exception("cannot hand the image to cdrecord");
  }
  output_ = pipeFds[0];
  sink_ = pipeFds[1];
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    closeAll();
    throw Exception("cannot hand the image to cdrecord");
  }
  ::fcntl(source_, F_SETFL, ::fcntl(source_, F_GETFL) | O_NONBLOCK);
  ::fcntl(sink_, F_SETFL, ::fcntl(sink_, F_GETFL) | O_NONBLOCK);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    closeAll();
    throw Exception("cannot hand the image to cdrecord");
  }
}

ImageRelay::~ImageRelay() {
  if (thread_.joinable()) {
    char stop = 's';
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
  }
  closeAll();
}

void ImageRelay::closeAll() {
  closeFd(source_);
  closeFd(output_);
  closeFd(sink_);
  closeFd(stop_[0]);
  closeFd(stop_[1]);
}

int ImageRelay::takeOutput() {
  int fd = output_;
  // The caller has to close it from now on; -1 keeps closeAll off it.
  output_ = -1;
  return fd;
}

discHashes::VolumeLabel ImageRelay::finish() {
  // The thread writes label_, so it is read after the join. No stop is sent: this waits until the
  // pump ends by itself.
  if (thread_.joinable()) thread_.join();
  return label_;
}

void ImageRelay::pump() {
  std::vector<unsigned char> head;
  discHashes::PageBuffer buffer(1 << 18);
  for (;;) {
    if (!waitFor(source_, POLLIN, stop_[0])) break;
    ssize_t got = ::read(source_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    // The descriptor may be spread over several reads, so the first 34816 bytes are gathered
    // before it is parsed.
    if (head.size() < discHashes::kDescriptorEnd) {
      const size_t take =
          std::min(static_cast<size_t>(got), discHashes::kDescriptorEnd - head.size());
      head.insert(head.end(), buffer.data(), buffer.data() + take);
      if (head.size() == discHashes::kDescriptorEnd) {
        label_ = discHashes::volumeLabel(head.data() + 16 * 2048);
      }
    }
    size_t done = 0;
    bool failed = false;
    while (done < static_cast<size_t>(got)) {
      // The sink is non-blocking: a full pipe gives EAGAIN, and the wait for room can still be
      // stopped. A partial write goes on from done.
      ssize_t put = ::write(sink_, buffer.data() + done, static_cast<size_t>(got) - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && waitFor(sink_, POLLOUT, stop_[0])) continue;
        failed = true;
        break;
      }
      done += static_cast<size_t>(put);
    }
    if (failed) break;
  }
}

void ImageRelay::run() {
  // A cdrecord that is gone makes the write fail with EPIPE; the signal is held back here.
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);

  try {
    pump();
  } catch (const Exception&) {
    // No buffer: the image ends here for cdrecord, which fails the write.
  }
  // The end of the image for cdrecord, and for mkisofs the reader gone.
  closeFd(sink_);
  closeFd(source_);
}
