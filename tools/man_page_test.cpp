// The manual pages against the programs: each page's OPTIONS section lists exactly the options
// that its program's --help lists, each written alike ("-C, --directory=DIR"), so that neither
// can change without the other. The gateway takes no arguments, and its page lists none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/run_program.h"

namespace {

std::string readPage(const std::string& name) {
  std::ifstream in(std::string(MAN_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// plainRoff is a line of roff as it reads: font changes dropped, "\-" a dash.
std::string plainRoff(std::string_view line) {
  std::string out;
  for (std::size_t at = 0; at < line.size(); ++at) {
    if (line.substr(at).starts_with("\\f") && at + 2 < line.size()) {
      at += 2;
    } else if (line.substr(at).starts_with("\\-")) {
      out += '-';
      ++at;
    } else {
      out += line[at];
    }
  }
  return out;
}

// pageOptions: the label of each entry (the line after .TP) of the page's OPTIONS section.
std::vector<std::string> pageOptions(const std::string& page) {
  std::vector<std::string> labels;
  std::istringstream lines(page);
  bool inOptions = false;
  bool labelNext = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".SH ")) inOptions = line == ".SH OPTIONS";
    if (!inOptions) continue;
    if (labelNext) labels.push_back(plainRoff(line));
    labelNext = line == ".TP";
  }
  return labels;
}

// helpOptions: the label of each row of the "Options:" table of --help, the text before the two
// spaces that part it from its explanation; a row's further lines are indented further.
std::vector<std::string> helpOptions(const std::string& help) {
  std::vector<std::string> labels;
  std::istringstream lines(help);
  bool inOptions = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(' ')) inOptions = line == "Options:";
    if (!inOptions || !line.starts_with("  ") || line.starts_with("   ")) continue;
    labels.push_back(line.substr(2, line.find("  ", 2) - 2));
  }
  return labels;
}

TEST(ManPageTest, ListsTheOptionsThatTheProgramsHelpLists) {
  struct Case {
    std::string page;
    std::string program;
  };
  const Case cases[] = {
      {"gateway-check.1", CHECK_PATH},
      {"gateway-settings.1", SETTINGS_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const testsupport::ProgramRun help = testsupport::RunProgram(c.program, {"--help"}, ".");
    ASSERT_EQ(help.Status, 0);
    const std::vector<std::string> listed = helpOptions(help.Stdout);
    EXPECT_THAT(listed, testing::Contains("-h, --help"));
    EXPECT_EQ(pageOptions(readPage(c.page)), listed);
  }
}

TEST(ManPageTest, TheGatewaysPageListsNoOption) {
  const std::string page = readPage("gateway.8");
  ASSERT_THAT(page, testing::HasSubstr("\n.SH OPTIONS\nNone: the program takes no arguments"));
  EXPECT_THAT(pageOptions(page), testing::IsEmpty());
}

}  // namespace
