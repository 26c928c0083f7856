// Hostile configuration files read by the whole gateway: each is refused at the first read, with
// status 1 and one log line naming the file, in memory that does not grow with the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "gateway_process.h"

namespace gateway_test {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// The sanitizers' shadow memory cannot live under a cap on the address space, so only the plain
// build runs the gateway capped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::optional<long long> kNestingCap = std::nullopt;
#else
constexpr std::optional<long long> kNestingCap = 256LL << 20;
#endif

std::string repeated(std::string_view unit, int count) {
  std::string out;
  out.reserve(unit.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(ConfigLimitsTest, DeepNestingOfEveryKindIsRefusedAtTheFirstRead) {
  constexpr int kLevels = 4'000'000;
  struct Case {
    std::string name;
    std::string yaml;
  };
  const Case cases[] = {
      {"closed brackets", "a: " + repeated("[", kLevels) + repeated("]", kLevels)},
      {"brackets never closed", "a: " + repeated("[", kLevels)},
      {"braces with keys", "a: " + repeated("{a: ", kLevels / 4) + repeated("}", kLevels / 4)},
      {"brackets and braces", "a: " + repeated("[{a: ", kLevels / 5)},
      {"block lists on one line", "a:\n  " + repeated("- ", kLevels) + "x\n"},
  };
  Sandbox sandbox;
  const std::string file = (sandbox.ConfigDir() / "config.yaml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.WriteConfig(c.yaml);
    Gateway gateway(sandbox,
                    {.environment = BaseEnvironment(sandbox), .addressSpaceLimit = kNestingCap});
    const auto status = gateway.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_THAT(gateway.Stderr(), MatchesRegex("[0-9/]{10} [0-9:]{8} [^\n]+\n"));
    EXPECT_THAT(gateway.Stderr(), HasSubstr("While parsing config: " + file + ":"));
    EXPECT_THAT(gateway.Stderr(), HasSubstr(": nesting deeper than 256 levels\n"));
    EXPECT_EQ(gateway.Stdout(), "");
  }
}

}  // namespace
}  // namespace gateway_test
