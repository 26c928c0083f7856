#include "valuedump/terminfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/terminfo_fixture.h"

namespace valuedump {
namespace {

using testsupport::CompiledEntry;
using testsupport::EntryWithMaxColors;
using testsupport::FixtureDir;
using testsupport::MapEnv;

// Pads entry with trailing bytes (room for the extended capabilities) up to size.
std::string PaddedTo(std::string entry, std::size_t size) {
  entry.resize(size, '\0');
  return entry;
}

TEST(DecodeMaxColorsTest, ReadsMaxColorsFromEitherNumberFormat) {
  struct Case {
    std::string name;
    std::string entry;
    std::optional<int> want;
  };
  std::vector<std::int32_t> thirteenNumbers(13, 80);
  const Case cases[] = {
      {"legacy 8", EntryWithMaxColors(kLegacyMagic, 8), 8},
      {"legacy 256", EntryWithMaxColors(kLegacyMagic, 256), 256},
      {"legacy largest", EntryWithMaxColors(kLegacyMagic, 32767), 32767},
      {"extended 256", EntryWithMaxColors(kExtendedNumbersMagic, 256), 256},
      {"extended beyond 16 bits", EntryWithMaxColors(kExtendedNumbersMagic, 0x1000000), 0x1000000},
      {"legacy absent", EntryWithMaxColors(kLegacyMagic, -1), std::nullopt},
      {"legacy cancelled", EntryWithMaxColors(kLegacyMagic, -2), std::nullopt},
      {"extended absent", EntryWithMaxColors(kExtendedNumbersMagic, -1), std::nullopt},
      {"too few numbers", CompiledEntry(kLegacyMagic, "short", 1, thirteenNumbers), std::nullopt},
      {"no padding needed",
       CompiledEntry(kLegacyMagic, "even", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 88}), 88},
      {"padding byte",
       CompiledEntry(kLegacyMagic, "odd", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 88}), 88},
      {"extended padding byte",
       CompiledEntry(kExtendedNumbersMagic, "odd", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 88}),
       88},
      {"4095 bytes", PaddedTo(EntryWithMaxColors(kLegacyMagic, 16), 4095), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<int> maxColors = 7;
    const auto error = DecodeMaxColors(c.entry, maxColors);
    ASSERT_FALSE(error) << error->Message;
    EXPECT_EQ(maxColors, c.want);
  }
}

TEST(DecodeMaxColorsTest, RefusesMalformedEntries) {
  struct Case {
    std::string name;
    std::string entry;
    std::string want;
  };
  const std::string good = EntryWithMaxColors(kLegacyMagic, 8);
  std::string byteSwapped = good;
  std::swap(byteSwapped[0], byteSwapped[1]);
  std::string negativeNames = good;
  negativeNames[3] = '\xff';
  std::string hugeTable = good;
  hugeTable[10] = '\xff';
  hugeTable[11] = '\x7f';
  const Case cases[] = {
      {"empty", "", "entry shorter than its header"},
      {"header cut short", good.substr(0, 11), "entry shorter than its header"},
      {"byte-swapped magic", byteSwapped, "bad magic number"},
      {"screen dump magic", PaddedTo(std::string("\x1b\x01", 2), 64), "bad magic number"},
      {"negative names size", negativeNames, "negative section size in header"},
      {"string table past the end", hugeTable, "entry truncated: sections run past its end"},
      {"last byte missing", good.substr(0, good.size() - 1),
       "entry truncated: sections run past its end"},
      {"header only", good.substr(0, 12), "entry truncated: sections run past its end"},
      {"4096 bytes", PaddedTo(good, 4096), "entry larger than 4095 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<int> maxColors = 7;
    const auto error = DecodeMaxColors(c.entry, maxColors);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message, c.want);
    EXPECT_EQ(maxColors, std::nullopt);
  }
}

TEST(LookupTerminfoTest, SearchesTheDirectoriesInOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;
    std::string term;
    // The path found, or the error's text; "$T" stands for the test's directory.
    std::string want;
    std::optional<int> wantMaxColors;
  };
  const std::string legacy8 = EntryWithMaxColors(kLegacyMagic, 8);
  const std::string extended256 = EntryWithMaxColors(kExtendedNumbersMagic, 256);
  const std::map<std::string, std::string> everywhere = {
      {"ti/x/xt", legacy8},  {"home/.terminfo/x/xt", extended256},
      {"d1/x/xt", legacy8},  {"d2/x/xt", legacy8},
      {"sys/x/xt", legacy8},
  };
  const std::map<std::string, std::string> allDirs = {
      {"TERMINFO", "$T/ti"}, {"HOME", "$T/home"}, {"TERMINFO_DIRS", "$T/d1:$T/d2"}};
  const Case cases[] = {
      {"TERMINFO first", allDirs, everywhere, "xt", "$T/ti/x/xt", 8},
      {"then the home directory",
       allDirs,
       {{"home/.terminfo/x/xt", extended256}, {"d1/x/xt", legacy8}},
       "xt",
       "$T/home/.terminfo/x/xt",
       256},
      {"a trailing slash adds no second one",
       {{"HOME", "$T/home/"}},
       {{"home/.terminfo/x/xt", extended256}},
       "xt",
       "$T/home/.terminfo/x/xt",
       256},
      {"then TERMINFO_DIRS in order",
       allDirs,
       {{"d2/x/xt", extended256}, {"sys/x/xt", legacy8}},
       "xt",
       "$T/d2/x/xt",
       256},
      {"empty TERMINFO_DIRS entries are skipped",
       {{"HOME", "$T/home"}, {"TERMINFO_DIRS", "::$T/d2:"}},
       {{"d2/x/xt", extended256}},
       "xt",
       "$T/d2/x/xt",
       256},
      {"then the system directories", allDirs, {{"sys/x/xt", legacy8}}, "xt", "$T/sys/x/xt", 8},
      {"hexadecimal subdirectory", allDirs, {{"d1/78/xt", legacy8}}, "xt", "$T/d1/78/xt", 8},
      {"letter subdirectory before hexadecimal",
       allDirs,
       {{"d1/78/xt", extended256}, {"d1/x/xt", legacy8}},
       "xt",
       "$T/d1/x/xt",
       8},
      {"hexadecimal of an upper-case letter is lower case",
       {{"HOME", "$T/home"}},
       {{"home/.terminfo/4d/MX", legacy8}},
       "MX",
       "$T/home/.terminfo/4d/MX",
       8},
      {"a directory in place of the file counts as missing",
       allDirs,
       {{"ti/x/xt/inside", legacy8}, {"d1/x/xt", extended256}},
       "xt",
       "$T/d1/x/xt",
       256},
      {"a decoding error ends the search",
       allDirs,
       {{"ti/x/xt", "not terminfo"}, {"d1/x/xt", legacy8}},
       "xt",
       "$T/ti/x/xt: bad magic number",
       std::nullopt},
      {"an oversized file ends the search",
       allDirs,
       {{"ti/x/xt", PaddedTo(legacy8, 4096)}, {"d1/x/xt", legacy8}},
       "xt",
       "$T/ti/x/xt: entry larger than 4095 bytes",
       std::nullopt},
      {"no file anywhere", allDirs, {}, "xt", "database directory not found", std::nullopt},
      {"no home directory fails before any search",
       {{"TERMINFO", "$T/ti"}},
       everywhere,
       "xt",
       "home directory not found: HOME is not set",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureDir dir;
    for (const auto& [path, bytes] : c.files) dir.WriteFile(path, bytes);
    std::map<std::string, std::string> env;
    for (const auto& [name, value] : c.env) env[name] = dir.Expand(value);
    const std::string sys = dir.Expand("$T/sys");
    const std::string_view systemDirs[] = {sys};
    TerminfoEntry entry;
    const auto error = LookupTerminfo(c.term, MapEnv(env), systemDirs, entry);
    if (c.wantMaxColors.has_value() || entry.MaxColors.has_value()) {
      ASSERT_FALSE(error) << error->Message;
      EXPECT_EQ(entry.Path, dir.Expand(c.want));
      EXPECT_EQ(entry.MaxColors, c.wantMaxColors);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->Message, dir.Expand(c.want));
    }
  }
}

// OpenSpy watches a directory and every directory below it, and tells whether anything in them
// (the directories themselves included) was opened since it began watching.
class OpenSpy {
 public:
  explicit OpenSpy(const std::string& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    watch(root);
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
      if (item.is_directory()) watch(item.path().string());
    }
    // Walking the tree opened its directories.
    while (SawAnOpen()) {
    }
  }
  ~OpenSpy() { ::close(fd_); }
  OpenSpy(const OpenSpy&) = delete;
  OpenSpy& operator=(const OpenSpy&) = delete;

  bool SawAnOpen() const {
    alignas(inotify_event) char events[4096];
    const ssize_t count = ::read(fd_, events, sizeof events);
    EXPECT_TRUE(count > 0 || errno == EAGAIN) << "reading inotify events failed";
    return count > 0;
  }

 private:
  void watch(const std::string& dir) const {
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0) << "cannot watch " << dir;
  }
  int fd_;
};

TEST(LookupTerminfoTest, ANameThatIsAPathOrADotNameIsNotLookedUp) {
  struct Case {
    std::string term;
    bool opensAFile;
  };
  const Case cases[] = {
      {"xt", true},           {"...", true},        {".x", true},
      {"x/xt", false},        {"../secret", false}, {"../../etc/passwd", false},
      {"/etc/passwd", false}, {".", false},         {"..", false},
      {"x/", false},
  };
  const std::string legacy8 = EntryWithMaxColors(kLegacyMagic, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    FixtureDir dir;
    // An entry wherever the name could lead, were it taken as a path below TERMINFO ($T/a/ti):
    // "x/xt" would reach a/ti/x/x/xt, "../secret" (first subdirectory ".") a/secret,
    // "../../etc/passwd" etc/passwd, and "/etc/passwd" (first subdirectory "/") a/ti/etc/passwd;
    // "." and ".." would open the directories a/ti and a.
    for (const char* path : {"a/ti/x/xt", "a/ti/./...", "a/ti/./.x", "a/ti/x/x/xt", "a/secret",
                             "etc/passwd", "a/ti/etc/passwd"}) {
      dir.WriteFile(path, legacy8);
    }
    dir.WriteFile("home/.keep", "");
    const OpenSpy spy(dir.Path());
    TerminfoEntry entry;
    const auto error = LookupTerminfo(
        c.term, MapEnv({{"TERMINFO", dir.Expand("$T/a/ti")}, {"HOME", dir.Expand("$T/home")}}), {},
        entry);
    EXPECT_EQ(spy.SawAnOpen(), c.opensAFile);
    EXPECT_EQ(error ? error->Message : "found",
              c.opensAFile ? "found" : "database directory not found");
  }
}

}  // namespace
}  // namespace valuedump
