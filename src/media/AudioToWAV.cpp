#include "media/AudioToWAV.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/AnnouncedBytes.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "media/MP3ToWAV.h"
#include "media/OggToWAV.h"
#include "media/WAVToWAV.h"

namespace {

// Longest unfinished line of error output kept before it is logged as it is.
constexpr size_t kMaxErrorLine = 1023;

void putLE32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putLE16(char* at, uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
}

uint32_t clampToField(int64_t value) {
  if (value < 0) return 0;
  if (value > int64_t{UINT32_MAX}) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// Writes to the child's input with SIGPIPE held back in this thread: a child that stopped
// reading shows as EPIPE here instead of a signal to the whole daemon. `error` gets errno.
int writeHoldingSigpipe(Process& process, const char* data, int size, int& error) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  int n = process.writeInput(data, size);
  error = n < 0 ? errno : 0;
  if (n < 0 && error == EPIPE && !pendingBefore) {
    // The broken pipe raised SIGPIPE for this thread; take it before the mask is restored.
    timespec noWait{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return n;
}

}  // namespace

AudioToWAV::AudioToWAV(std::unique_ptr<Process> converter, InputStream* input)
    : input_(input), converter_(std::move(converter)) {
  converter_->start(nullptr, true);
  int errorFd = converter_->errorFd();
  int flags = ::fcntl(errorFd, F_GETFL);
  if (flags >= 0) ::fcntl(errorFd, F_SETFL, flags | O_NONBLOCK);
}

AudioToWAV::~AudioToWAV() {
  drainErrors();
  // End of input first: a decoder waiting for more input may not react to SIGTERM.
  converter_->closeInput();
  converter_->terminate();
  drainErrors();
  if (!errorText_.empty()) {
    converter_->log().log(5, emptyString + converter_->program() + ": " + errorText_);
  }
}

std::unique_ptr<AudioToWAV> AudioToWAV::create(Log& log, const String& kind,
                                               const String& programPath, InputStream* input) {
  if (kind.equalsIgnoreCase("wav")) return std::make_unique<WAVToWAV>(log, programPath, input);
  if (kind.equalsIgnoreCase("mp3")) return std::make_unique<MP3ToWAV>(log, programPath, input);
  if (kind.equalsIgnoreCase("ogg")) return std::make_unique<OggToWAV>(log, programPath, input);
  return nullptr;
}

Config::ProgramPath AudioToWAV::programItem(const String& kind) {
  if (kind.equalsIgnoreCase("wav")) return WAVToWAV::kProgramItem;
  if (kind.equalsIgnoreCase("mp3")) return MP3ToWAV::kProgramItem;
  if (kind.equalsIgnoreCase("ogg")) return OggToWAV::kProgramItem;
  return nullptr;
}

void AudioToWAV::addInput(int64_t n) {
  if (n > 0) inputRemaining_ += n;
}

void AudioToWAV::endOfInput() {
  if (state_ == kInputOpen) state_ = kInputEnded;
}

int AudioToWAV::getBlock(const char*& block) {
  block = outputBuffer_;
  if (refusal_) throwRefusal();
  for (;;) {
    converter_->waitForIO();
    drainErrors();
    if (state_ != kChildOutputEnded) {
      int n = converter_->readOutput(outputBuffer_ + outputFill_, kBufferSize - outputFill_);
      if (n == 0) {
        state_ = kChildOutputEnded;
      } else if (n > 0) {
        outputFill_ += n;
        totalOutput_ += n;
      }
    }
    if (state_ == kChildOutputEnded) {
      if (inputRemaining_ > 0 || inputPosition_ < inputFill_) {
        dropAnnouncedInput();
        failed_ = true;
        throw Exception("unexpected end of converter");
      }
      int length = outputFill_;
      outputFill_ = 0;
      return length;
    }
    if (outputFill_ == kBufferSize) {
      outputFill_ = 0;
      return kBufferSize;
    }
    if (inputRemaining_ == 0) {
      if (state_ == kInputOpen) return 0;
      if (state_ == kInputEnded && inputPosition_ == inputFill_) {
        converter_->closeInput();
        childInputOpen_ = false;
        state_ = kChildInputClosed;
      }
    }
    passInput();
  }
}

// The input half of a round: refill the input buffer from the client once it is all passed
// on, then give the child what its pipe takes.
void AudioToWAV::passInput() {
  if (!childInputOpen_) return;
  if (inputPosition_ == inputFill_ && inputRemaining_ > 0) {
    int want = static_cast<int>(std::min<int64_t>(inputRemaining_, kBufferSize));
    int n = input_ != nullptr ? input_->read(inputBuffer_, want) : 0;
    if (n <= 0) {
      inputRemaining_ = 0;
      inputPosition_ = inputFill_ = 0;
      failed_ = true;
      throw Exception("unexpected end of inStream");
    }
    inputRemaining_ -= n;
    inputPosition_ = 0;
    inputFill_ = n;
    if (inputCheck_) {
      try {
        inputCheck_(inputBuffer_, n);
      } catch (const Exception& e) {
        refusal_ = e;
        throwRefusal();
      }
    }
  }
  if (inputPosition_ < inputFill_) {
    int error = 0;
    int n = writeHoldingSigpipe(*converter_, inputBuffer_ + inputPosition_,
                                inputFill_ - inputPosition_, error);
    if (n > 0) {
      inputPosition_ += n;
    } else if (n < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
      // The child no longer reads (EPIPE): stop offering it input, so the wait covers only its
      // output, whose end then reports the unconverted rest.
      converter_->closeInput();
      childInputOpen_ = false;
    }
  }
}

void AudioToWAV::dropAnnouncedInput() {
  // What is left of the piece is its owner's to read past.
  inputRemaining_ = 0;
  inputPosition_ = inputFill_ = 0;
  if (childInputOpen_) {
    converter_->closeInput();
    childInputOpen_ = false;
  }
}

void AudioToWAV::throwRefusal() {
  dropAnnouncedInput();
  failed_ = true;
  throw *refusal_;
}

void AudioToWAV::drainErrors() {
  int fd = converter_->errorFd();
  if (fd < 0) return;
  char chunk[1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errorText_.append(chunk, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (;;) {
    size_t end = errorText_.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    if (end > start) {
      converter_->log().log(
          5, emptyString + converter_->program() + ": " + errorText_.substr(start, end - start));
    }
    start = end + 1;
  }
  errorText_.erase(0, start);
  if (errorText_.size() > kMaxErrorLine) {
    converter_->log().log(5, emptyString + converter_->program() + ": " + errorText_);
    errorText_.clear();
  }
}

void AudioToWAV::convert(AnnouncedBytes& data, const BlockSink& sink) {
  setInput(data);
  addInput(data.remaining());
  // The piece is read through `data` only while this call runs; what it leaves unread its
  // owner drops, and no later piece counts it.
  struct Done {
    AudioToWAV& self;
    ~Done() {
      self.inputRemaining_ = 0;
      self.input_ = nullptr;
    }
  } done{*this};
  std::optional<Exception> failure;
  for (;;) {
    const char* block = nullptr;
    int n = 0;
    try {
      n = getBlock(block);
    } catch (const Exception& e) {
      if (!failure) failure = e;
      break;
    }
    if (n == 0) break;
    if (failure) continue;  // dropped: the rest of the piece is only read to stay in step
    try {
      sink(block, n);
    } catch (const Exception& e) {
      failure = e;
    }
  }
  if (failure) throw *failure;
}

void AudioToWAV::finish(const BlockSink& sink) {
  endOfInput();
  try {
    const char* block = nullptr;
    int n;
    while ((n = getBlock(block)) > 0) sink(block, n);
  } catch (const Exception&) {
    // The track ends with what was stored; its header still tells the samples received.
    return;
  }
  // A decoder that took all of its input and then failed (data it could not decode) ends
  // its output like one that succeeded; only its exit status tells them apart. The child
  // has closed its output, so collecting it does not wait for long.
  if (!failed_ && converter_->getResult() != 0) {
    failed_ = true;
    throw Exception("unexpected end of converter");
  }
}

void AudioToWAV::makeWAVHeader(char (&header)[kHeaderSize], int64_t dataSize) {
  std::copy_n("RIFF", 4, header);
  putLE32(header + 4, clampToField(dataSize + 36));
  std::copy_n("WAVE", 4, header + 8);
  std::copy_n("fmt ", 4, header + 12);
  putLE32(header + 16, 16);
  putLE16(header + 20, 1);       // PCM
  putLE16(header + 22, 2);       // channels
  putLE32(header + 24, 44100);   // samples per second
  putLE32(header + 28, 176400);  // bytes per second
  putLE16(header + 32, 4);       // block alignment
  putLE16(header + 34, 16);      // bits per sample
  std::copy_n("data", 4, header + 36);
  putLE32(header + 40, clampToField(dataSize));
}

bool AudioToWAV::writeWAVHeader(FILE* file) const {
  char header[kHeaderSize];
  makeWAVHeader(header, totalOutput_);
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return false;
  return std::fflush(file) == 0;
}

bool AudioToWAV::writeWAVHeader(int fd) const {
  char header[kHeaderSize];
  makeWAVHeader(header, totalOutput_);
  size_t done = 0;
  while (done < sizeof header) {
    ssize_t n = ::pwrite(fd, header + done, sizeof header - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}
