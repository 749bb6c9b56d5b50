// Audio files for the converter and header tests, made on first use with sox, lame and
// oggenc, plus small helpers for byte-level fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/Process.h"
#include "support/TempDir.h"

class AudioFixtures {
 public:
  /// Path of fixture `name`, made (with what it is made from) the first time it is asked
  /// for. Fails the test when a tool fails.
  static std::string path(const std::string& name) {
    static AudioFixtures fixtures;
    return fixtures.make(name);
  }

 private:
  struct Recipe {
    std::string source;                // fixture made first, "" for none
    std::vector<std::string> command;  // "@in" and "@out" stand for the two paths
  };

  std::string make(const std::string& name) {
    std::string out = dir_ / name;
    if (made_.count(name) != 0) return out;
    auto recipe = recipes().find(name);
    if (recipe == recipes().end()) {
      ADD_FAILURE() << "no recipe for " << name;
      return out;
    }
    std::string in = recipe->second.source.empty() ? "" : make(recipe->second.source);
    Log log;
    Process tool(log, recipe->second.command[0].c_str());
    for (size_t i = 1; i < recipe->second.command.size(); ++i) {
      const std::string& arg = recipe->second.command[i];
      tool.addArg("%s", arg == "@in" ? in.c_str() : arg == "@out" ? out.c_str() : arg.c_str());
    }
    int result = tool.run();
    EXPECT_EQ(result, 0) << "making " << name << " with " << recipe->second.command[0];
    made_[name] = true;
    return out;
  }

  static const std::map<std::string, Recipe>& recipes() {
    static const std::map<std::string, Recipe> table = {
        // 3 s of CD-quality sound: 132300 frames, 529200 bytes of samples.
        {"tone.wav",
         {"",
          {"sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", "@out", "synth", "3", "sine",
           "440"}}},
        {"mono22.wav",
         {"",
          {"sox", "-q", "-n", "-r", "22050", "-c", "1", "-b", "16", "@out", "synth", "3", "sine",
           "440"}}},
        {"stereo48.wav",
         {"",
          {"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", "@out", "synth", "3", "sine",
           "440"}}},
        {"8bit.wav",
         {"",
          {"sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "8", "@out", "synth", "1", "sine",
           "440"}}},
        {"noise.wav",
         {"",
          {"sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", "@out", "synth", "10",
           "whitenoise", "vol", "0.3"}}},
        {"half.wav",
         {"",
          {"sox", "-q", "-n", "-r", "44100", "-c", "1", "-b", "16", "@out", "synth", "0.5", "sine",
           "440"}}},
        {"tone.mp3", {"tone.wav", {"lame", "--quiet", "--cbr", "-b", "128", "@in", "@out"}}},
        {"mono22.mp3",
         {"mono22.wav", {"lame", "--quiet", "-m", "m", "--cbr", "-b", "64", "@in", "@out"}}},
        {"tone.ogg", {"tone.wav", {"oggenc", "-Q", "-o", "@out", "@in"}}},
        {"noise.ogg", {"noise.wav", {"oggenc", "-Q", "-o", "@out", "@in"}}},
        {"half.ogg", {"half.wav", {"oggenc", "-Q", "-o", "@out", "@in"}}},
        // oggenc keeps the rate and channels of its input.
        {"mono22.ogg", {"mono22.wav", {"oggenc", "-Q", "-o", "@out", "@in"}}},
        {"stereo48.ogg", {"stereo48.wav", {"oggenc", "-Q", "-o", "@out", "@in"}}},
    };
    return table;
  }

  TempDir dir_;
  std::map<std::string, bool> made_;
};

/// `value` as `bytes` little-endian bytes.
inline std::string littleEndian(uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xFF);
  return text;
}

/// The 32-bit little-endian number at `offset` of `bytes`.
inline uint32_t le32At(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
  return value;
}
