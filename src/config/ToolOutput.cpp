/*
 * Runs an external program to its end and gathers its printed lines and result code. An Exception
 * while reading is rethrown as one that names the whole command line.
 */
#include "config/ToolOutput.h"

#include "core/Exception.h"
#include "core/Process.h"

ToolOutput ToolOutput::run(Log& log, const String& program,
                           std::initializer_list<std::string> args) {
  Process process(log, program.c_str());
  std::string commandLine = program.str();
  for (const std::string& arg : args) {
    // Passed through "%s" so that a percent sign in an argument stays plain text.
    process.addArg("%s", arg.c_str());
    commandLine += " " + arg;
  }
  ToolOutput output;
  process.start(nullptr, false);
  try {
    while (const char* line = process.readLine(kLineTimeoutSeconds)) output.lines.emplace_back(line);
  } catch (const Exception&) {
    // The Process ends the child when it goes out of scope.
    throw Exception("%s did not answer within %d seconds", commandLine.c_str(),
                    kLineTimeoutSeconds);
  }
  output.result = process.getResult();
  return output;
}
