// The loop that reads a job's child program to its end: every line in order to the job, the
// result code, and the program's silences to the job's handler, which may end the run.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "jobs/CdrecordRun.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

/// A shell running `script`, started.
class Script {
 public:
  Script(Log& log, const char* script) : process_(log, "/bin/sh") {
    process_.addArg("-c");
    process_.addArg("%s", script);
    process_.start(nullptr, false);
  }
  Process& process() { return process_; }

 private:
  Process process_;
};

TEST(CdrecordRunTest, EveryLineReachesTheJobAndTheResultIsThePrograms) {
  struct Case {
    const char* script;
    int lineSeconds;
    std::vector<std::string> lines;
    int result;
    bool silent;  // the program pauses longer than a read waits
  };
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'; exit 3", 0, {"one", "two"}, 3, false},
      {"printf 'last line unfinished'", 0, {"last line unfinished"}, 0, false},
      {"exit 0", 1, {}, 0, false},
      // A pause between two lines is a silence, and reading goes on after it.
      {"echo one; sleep 2; echo two", 1, {"one", "two"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Log log;
    Script script(log, c.script);
    std::vector<std::string> lines;
    int silences = 0;
    const int result = CdrecordRun::readToEnd(
        script.process(), c.lineSeconds, [&](const char* line) { lines.emplace_back(line); },
        [&] { ++silences; });
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(silences > 0, c.silent);
  }
}

TEST(CdrecordRunTest, WhatTheHandlersThrowEndsTheRun) {
  Log log;
  {
    SCOPED_TRACE("silence");
    Script script(log, "echo one; exec sleep 30");
    std::vector<std::string> lines;
    try {
      CdrecordRun::readToEnd(
          script.process(), 1, [&](const char* line) { lines.emplace_back(line); },
          [&] {
            script.process().terminate();
            throw Exception("quiet too long");
          });
      ADD_FAILURE() << "the run did not end";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "quiet too long");
    }
    EXPECT_THAT(lines, ElementsAre("one"));
  }
  {
    SCOPED_TRACE("line");
    Script script(log, "echo one; echo two; echo three");
    std::vector<std::string> lines;
    try {
      CdrecordRun::readToEnd(script.process(), 0, [&](const char* line) {
        lines.emplace_back(line);
        if (lines.size() == 2) throw Exception("bad line");
      });
      ADD_FAILURE() << "the run did not end";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "bad line");
    }
    EXPECT_THAT(lines, ElementsAre("one", "two"));
    script.process().terminate();
  }
}

}  // namespace
