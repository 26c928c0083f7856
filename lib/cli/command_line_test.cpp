#include "cli/command_line.h"

#include <gtest/gtest.h>

namespace {

const cli::Usage kCheck{
    .Program = "gateway-check",
    .Flags = {{"--json", "print the model as JSON"}, {"--directory", "read from DIR", "-C", "DIR"}},
    .Operands = {{"FILE", true}},
    .Description = "Checks FILE.\n",
    .ExitStatuses =
        {{0, "the gateway would start"},
         {1,
          "the gateway would stop at this file: it cannot be read or parsed, or a model "
          "error stops it"}},
};

const cli::Usage kSettings{
    .Program = "gateway-settings",
    .Flags = {},
    .Operands = {{"FILE", false}, {"SECTION", true}},
    .Description = "",
    .ExitStatuses = {{0, "printed"}},
};

// A flag whose value is one of a few.
const cli::Usage kChoosing{
    .Program = "gateway-check",
    .Flags = {{"--format", "how to write problems", "", "FORMAT", {"text", "json", "github"}}},
    .Operands = {},
    .Description = "",
    .ExitStatuses = {},
};

std::string badUsage(const std::string& program, const std::string& problem,
                     const std::string& usageLine) {
  return program + ": " + problem + "\n" + usageLine + "\nRun \"" + program +
         " --help\" for the options and exit statuses.\n";
}

TEST(ParseTest, RunsWithTheOperandsAndFlagsGiven) {
  struct Case {
    const cli::Usage* usage;
    std::vector<std::string_view> arguments;
    std::vector<std::string> operands;
    std::vector<std::string> flags;
    std::vector<std::string> directories = {};
    std::vector<std::string> formats = {};
  };
  const Case cases[] = {
      {&kCheck, {}, {}, {}},
      {&kCheck, {"--json", "a.yaml"}, {"a.yaml"}, {"--json"}},
      {&kCheck, {"a.yaml", "--json", "--json"}, {"a.yaml"}, {"--json"}},
      {&kCheck, {"--", "--help"}, {"--help"}, {}},
      {&kCheck, {"-"}, {"-"}, {}},
      // A value follows its flag in the next argument, after "=" or right after the short form,
      // and may begin with "-"; each one given is kept, in order.
      {&kCheck, {"-C", "/etc/gateway"}, {}, {"--directory"}, {"/etc/gateway"}},
      {&kCheck, {"-C/etc/gateway", "a.yaml"}, {"a.yaml"}, {"--directory"}, {"/etc/gateway"}},
      {&kCheck, {"--directory=d", "--directory", "-e"}, {}, {"--directory"}, {"d", "-e"}},
      {&kCheck, {"--directory="}, {}, {"--directory"}, {""}},
      {&kCheck, {"--", "-C"}, {"-C"}, {}},
      {&kChoosing,
       {"--format=json", "--format", "github"},
       {},
       {"--format"},
       {},
       {"json", "github"}},
      {&kSettings, {"a.yaml"}, {"a.yaml"}, {}},
      {&kSettings, {"a.yaml", "http.routers"}, {"a.yaml", "http.routers"}, {}},
      {&kSettings, {"--", "-a.yaml", "-s"}, {"-a.yaml", "-s"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const cli::Parsed parsed = cli::Parse(*c.usage, c.arguments);
    ASSERT_TRUE(parsed.Run.has_value()) << parsed.Stderr;
    EXPECT_EQ(parsed.Run->Operands, c.operands);
    EXPECT_EQ(parsed.Run->Flags, c.flags);
    EXPECT_EQ(parsed.Run->ValuesOf("--directory"), c.directories);
    EXPECT_EQ(parsed.Run->ValuesOf("--format"), c.formats);
    EXPECT_EQ(parsed.Stdout + parsed.Stderr, "");
  }
}

TEST(ParseTest, AnswersHelpVersionAndBadUsageItself) {
  const std::string checkHelp =
      "usage: gateway-check [--json] [-C DIR] [FILE]\n"
      "\n"
      "Checks FILE.\n"
      "\n"
      "Options:\n"
      "  --json               print the model as JSON\n"
      "  -C, --directory=DIR  read from DIR\n"
      "  -h, --help           print this help and exit\n"
      "  --version            print the version and exit\n"
      "  --                   the arguments after it are operands, even if they begin\n"
      "                       with \"-\"\n"
      "\n"
      "Exit status:\n"
      "  0  the gateway would start\n"
      "  1  the gateway would stop at this file: it cannot be read or parsed, or a\n"
      "     model error stops it\n"
      "  2  bad usage: an unknown option, or an operand missing or too many\n";
  const std::string checkLine = "usage: gateway-check [--json] [-C DIR] [FILE]";
  const std::string settingsLine = "usage: gateway-settings FILE [SECTION]";
  const std::string choosingLine = "usage: gateway-check [--format FORMAT]";
  struct Case {
    const cli::Usage* usage;
    std::vector<std::string_view> arguments;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {&kCheck, {"--help"}, checkHelp, "", 0},
      // Help and version win over anything else wrong on the line, wherever they stand.
      {&kCheck, {"a", "b", "--bogus", "-h"}, checkHelp, "", 0},
      {&kCheck, {"--version", "--help"}, checkHelp, "", 0},
      {&kCheck, {"--version"}, "gateway-check (gateway) " GATEWAY_VERSION "\n", "", 0},
      {&kSettings, {"x", "--version"}, "gateway-settings (gateway) " GATEWAY_VERSION "\n", "", 0},
      {&kCheck,
       {"--bogus", "-z"},
       "",
       badUsage("gateway-check", "unknown option \"--bogus\"", checkLine),
       2},
      {&kCheck,
       {"--json=yes"},
       "",
       badUsage("gateway-check", "unknown option \"--json=yes\"", checkLine),
       2},
      {&kCheck,
       {"a", "b"},
       "",
       badUsage("gateway-check", "unexpected argument \"b\"", checkLine),
       2},
      {&kCheck,
       {"a", "-C"},
       "",
       badUsage("gateway-check", "DIR is missing after -C", checkLine),
       2},
      {&kCheck,
       {"--directory"},
       "",
       badUsage("gateway-check", "DIR is missing after --directory", checkLine),
       2},
      {&kCheck,
       {"--directoryx"},
       "",
       badUsage("gateway-check", "unknown option \"--directoryx\"", checkLine),
       2},
      {&kChoosing,
       {"--format=JSON"},
       "",
       badUsage("gateway-check",
                R"(unknown FORMAT "JSON" for --format; expected text, json or github)",
                choosingLine),
       2},
      {&kChoosing,
       {"--format", ""},
       "",
       badUsage("gateway-check", R"(unknown FORMAT "" for --format; expected text, json or github)",
                choosingLine),
       2},
      {&kSettings, {}, "", badUsage("gateway-settings", "FILE is missing", settingsLine), 2},
      {&kSettings,
       {"--json", "a"},
       "",
       badUsage("gateway-settings", "unknown option \"--json\"", settingsLine),
       2},
      {&kSettings,
       {"a", "b", "c\n"},
       "",
       badUsage("gateway-settings", R"(unexpected argument "c\n")", settingsLine),
       2},
      {&kSettings,
       {"--", "--version", "b", "c"},
       "",
       badUsage("gateway-settings", "unexpected argument \"c\"", settingsLine),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const cli::Parsed parsed = cli::Parse(*c.usage, c.arguments);
    EXPECT_FALSE(parsed.Run.has_value());
    EXPECT_EQ(parsed.Stdout, c.out);
    EXPECT_EQ(parsed.Stderr, c.err);
    EXPECT_EQ(parsed.Status, c.status);
  }
}

}  // namespace
