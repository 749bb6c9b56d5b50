// The data bytes an upload command announced on its line: the one owner of reading past them.
#pragma once

#include <cstdint>

#include "core/InputStream.h"
#include "core/String.h"

/// The `count` bytes that follow an upload's command line on `source`. Created where the
/// command is dispatched, once its size is accepted; whoever stores the data reads it through
/// this view, and whatever is left unread when the view goes out of scope (a refusal, a
/// failed copy, a converter that stopped) is read and dropped then, so the next command
/// line starts where the client's data ends.
class AnnouncedBytes final : public InputStream {
 public:
  AnnouncedBytes(InputStream& source, int64_t count) : source_(source), remaining_(count) {}
  /// Reads past what is left (see `skipInput`: stops early at end of input).
  ~AnnouncedBytes() override;
  AnnouncedBytes(const AnnouncedBytes&) = delete;
  AnnouncedBytes& operator=(const AnnouncedBytes&) = delete;

  /// The number of data bytes an upload command announces: decimal digits only (at most 18,
  /// which stay within 64 bits); anything else throws "error in command".
  static int64_t parseCount(const String& text);

  /// Reads up to `size` bytes, never past the announced ones: 0 once they are all read.
  int read(char* buffer, int size) override;
  int descriptor() const override { return source_.descriptor(); }

  /// Announced bytes not yet read.
  int64_t remaining() const { return remaining_; }
  /// The stream underneath, for a reader that moves bytes past this view (a splice from the
  /// descriptor); it reports what it took with `consumed`.
  InputStream& source() { return source_; }
  /// `n` of the announced bytes were taken from `source` directly.
  void consumed(int64_t n);

 private:
  InputStream& source_;
  int64_t remaining_;
};
