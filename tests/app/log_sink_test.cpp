// Log lines stay one line whatever text they carry.
#include "app/log_sink.h"

#include <gtest/gtest.h>

namespace pyx {
namespace {

TEST(LogSink, ControlCharactersAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PYXAPP start: session=Race 1", "PYXAPP start: session=Race 1"},
      {"session=a\nPYXAPP forged", "session=a\\x0aPYXAPP forged"},
      {std::string("a\0b\r\t\x1b[31m\x7f", 11), "a\\x00b\\x0d\\x09\\x1b[31m\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(escapeLogLine(line), expected);
}

}  // namespace
}  // namespace pyx
