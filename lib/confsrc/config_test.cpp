#include "confsrc/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "confsrc/read_file.h"
#include "testsupport/output_capture.h"
#include "testsupport/settings_tree_text.h"
#include "testsupport/temp_dir.h"

namespace confsrc {
namespace {

using testsupport::TreeText;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ConfigTest gives each test a directory of its own for configuration files.
class ConfigTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& content) const {
    temp_.WriteFile(name, content);
  }
  std::unique_ptr<Config> Loaded(const std::string& content) const {
    Write("config.yaml", content);
    auto config = NewConfig("config", "yaml", dir_.string());
    EXPECT_EQ(config->Load(), std::nullopt);
    return config;
  }
  // SectionText is the section's settings as TreeText, or "none".
  static std::string SectionText(const Loader& loader, std::string_view path) {
    const auto section = loader.Section(path);
    return section ? TreeText(section->Settings()) : "none";
  }

  testsupport::TempDir temp_;
  const fs::path dir_ = temp_.Path();
};

// Message is the text of an error, or "none".
std::string Message(const std::optional<Error>& error) { return error ? error->Message : "none"; }

TEST_F(ConfigTest, FileLookupFollowsTheCandidateOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // a trailing "/" makes a directory, "->" a link
    std::string type;
    std::string want;  // the file read, or "not found"
  };
  const Case cases[] = {
      {"json before yaml, read as YAML", {"config.json", "config.yaml"}, "yaml", "config.json"},
      {"a directory is passed over", {"config.yaml/", "config.yml"}, "yaml", "config.yml"},
      {"the last extension", {"config.ini", "config"}, "yaml", "config.ini"},
      {"the bare name only with a type", {"config"}, "yaml", "config"},
      {"the bare name without a type", {"config"}, "", "not found"},
      {"a link is followed", {"config.yaml->real.txt", "real.txt"}, "yaml", "config.yaml"},
      {"a dangling link is absent", {"config.json->gone", "config.toml"}, "yaml", "config.toml"},
      {"a directory bare name", {"config/"}, "yaml", "not found"},
      {"other names are not candidates",
       {"Config.yaml", "config.YAML", "config.yaml.bak"},
       "yaml",
       "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& file : c.files) {
      if (file.ends_with("/")) {
        fs::create_directory(dir_ / file);
      } else if (const auto arrow = file.find("->"); arrow != std::string::npos) {
        fs::create_symlink(file.substr(arrow + 2), dir_ / file.substr(0, arrow));
      } else {
        Write(file, "file: " + file + "\n");
      }
    }
    auto config = NewConfig("config", c.type, dir_.string());
    const auto error = config->Load();
    std::string got = error ? "not found" : "?";
    if (!error) {
      const SettingsTree settings = config->Settings();
      const Value& file = settings.at("file");
      got = file.AsText() ? std::string(*file.AsText()) : "?";
      if (got == "real.txt") got = "config.yaml";
    }
    EXPECT_EQ(got, c.want);
    if (c.want == "not found") {
      EXPECT_THAT(Message(error), ::testing::StartsWith("Config File"));
    }
  }
}

TEST_F(ConfigTest, ReportsEachErrorExactly) {
  EXPECT_EQ(Message(NewConfig("config", "yaml", dir_.string())->Load()),
            "Config File \"config\" Not Found in \"[" + dir_.string() + "]\"");
  EXPECT_EQ(Message(NewConfig("my\tapp", "yaml", "")->Load()),
            "Config File \"my\\tapp\" Not Found in \"[]\"");

  Write("config.yaml", "a: 1\n");
  EXPECT_EQ(Message(NewConfig("config", "xml", dir_.string())->Load()),
            "Unsupported Config Type \"xml\"");
  EXPECT_EQ(Message(NewConfig("config", "YAML", dir_.string())->Load()),
            "Unsupported Config Type \"YAML\"");
  Write("settings.ini", "a = 1\n");
  EXPECT_EQ(Message(NewConfig("settings", "", dir_.string())->Load()),
            "Unsupported Config Type \"ini\"");
  Write("settings.yml", "a: 1\n");
  EXPECT_EQ(Message(NewConfig("other", "", dir_.string())->Load()),
            "Config File \"other\" Not Found in \"[" + dir_.string() + "]\"");

  Write("bad.yaml", "a: 1\na: 2\n");
  EXPECT_EQ(Message(NewConfig("bad", "", dir_.string())->Load()),
            "While parsing config: " + (dir_ / "bad.yaml").string() +
                ":2:1: key \"a\" repeated in one mapping; it is first at 1:1");

  // A socket has a status and is no directory, but cannot be opened.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir_ / "sock.yaml").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(Message(NewConfig("sock", "yaml", dir_.string())->Load()),
            "open " + socketPath + ": No such device or address");
  ::close(listener);
}

TEST_F(ConfigTest, FilesAndStreamsPastTheSizeLimitAreRefused) {
  const std::string tooLarge = ": larger than the limit of 256 MiB";
  // A sparse file has the size without taking the disk space.
  fs::resize_file(temp_.WriteFile("big.yaml", ""), kMaxFileSize + 1);
  const std::string big = (dir_ / "big.yaml").string();
  EXPECT_EQ(Message(NewConfig("big", "yaml", dir_.string())->Load()), "read " + big + tooLarge);
  // A device that never ends is read up to the limit, and no further.
  fs::create_symlink("/dev/zero", dir_ / "endless.yaml");
  const std::string endless = (dir_ / "endless.yaml").string();
  EXPECT_EQ(Message(NewConfig("endless", "yaml", dir_.string())->Load()),
            "read " + endless + tooLarge);

  fs::resize_file(temp_.WriteFile("limit.yaml", ""), kMaxFileSize);
  const auto whole = ReadWholeFile((dir_ / "limit.yaml").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(whole)) << std::get<Error>(whole).Message;
  EXPECT_EQ(std::get<std::string>(whole).size(), kMaxFileSize);
}

TEST_F(ConfigTest, LoadsNothingWrongAndSaysNothing) {
  for (const std::string content : {"", "# nothing\n", "- a\n", "a: 1\na: 2\n", "a: [\n"}) {
    SCOPED_TRACE(content);
    Write("config.yaml", content);
    auto config = NewConfig("config", "yaml", dir_.string());
    std::string err;
    const std::string out = testsupport::CaptureStdout(
        [&] { err = testsupport::CaptureStderr([&] { config->Load(); }); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(TreeText(config->Settings()), "{}");
  }
}

TEST_F(ConfigTest, AFailedLoadKeepsTheTreeAndTheChosenFile) {
  auto config = Loaded("a: 1\n");
  Write("config.json", "b: 2\n");
  Write("config.yaml", "a: [\n");
  EXPECT_THAT(config->Load()->Message, HasSubstr("config.yaml:"));
  EXPECT_EQ(TreeText(config->Settings()), "{a: 1}");
  Write("config.yaml", "a: 3\n");
  EXPECT_EQ(config->Load(), std::nullopt);
  EXPECT_EQ(TreeText(config->Settings()), "{a: 3}");
}

TEST_F(ConfigTest, AnUnloadedSourceIsEmpty) {
  auto config = NewConfig("", "", "");
  EXPECT_EQ(TreeText(config->Settings()), "{}");
  EXPECT_EQ(config->Section(""), nullptr);
  EXPECT_TRUE(config->Keys.empty());
}

TEST_F(ConfigTest, PathLookupPrefersLongerKeysAndReadsListIndexes) {
  auto config = Loaded(
      "HTTP:\n"
      "  Routers: {nested: {Rule: 'A && B'}}\n"
      "  services: {s: x}\n"
      "Http.Routers: {dotted: {}}\n"
      "a.b: ~\n"
      "a: {b: {found: after null}}\n"
      "c.d: 1\n"
      "c: {d: {deeper: 1}}\n"
      "list: [{first: 1}, [{inner: 2}], ~]\n"
      "x.y: {other: 1}\n"
      "x: {y.z: {w: 1}}\n");
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"http.routers", "{}"},
      {"HTTP.SERVICES", R"({s: "x"})"},
      {"http.routers.dotted", "{}"},
      {"http.routers.nested", R"({rule: "A && B"})"},
      {"a.b", R"({found: "after null"})"},
      {"c.d", "none"},
      {"list.0", "{first: 1}"},
      {"list.1.0", "{inner: 2}"},
      {"list.2", "none"},
      {"list.3", "none"},
      {"list.-1", "none"},
      {"list.x", "none"},
      {"x.y.z", "{w: 1}"},
      {"nowhere", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SectionText(*config, c.path), c.want);
  }
}

TEST_F(ConfigTest, SectionIsOnlyForMappings) {
  auto config = Loaded(
      "null:\ntext: t\nnumber: 4\nfloat: 1.5\nflag: true\nstamp: 2024-01-31\nlist: [1]\n"
      "empty: {}\nmap: {K: {V: 1}}\n");
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"null", "none"},  {"text", "none"}, {"number", "none"},
      {"float", "none"}, {"flag", "none"}, {"stamp", "none"},
      {"list", "none"},  {"empty", "{}"},  {"map", "{k: {v: 1}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SectionText(*config, c.path), c.want);
  }
  // A section of a section reads the same shared tree.
  EXPECT_EQ(SectionText(*config->Section("map"), "k"), "{v: 1}");
}

TEST_F(ConfigTest, FindGivesTheValueThatSectionWouldLookAt) {
  auto config = Loaded("a.b: 1\na: {b: 2, c: ~, d: {E: t}}\n");
  EXPECT_EQ(config->Find("a.b")->At, (Position{1, 6}));
  EXPECT_EQ(config->Find("A.D.e")->At, (Position{2, 24}));
  EXPECT_EQ(config->Find("a.c"), nullptr);
  EXPECT_EQ(config->Find("a.x"), nullptr);
}

TEST_F(ConfigTest, SettingsDropNullsAndSplitDottedKeys) {
  struct Case {
    std::string content;
    std::string section;  // empty for the whole source
    std::string want;
  };
  const Case cases[] = {
      {"routers:\n  r1: {service: s, rules: ~}\n  r2: {}\n  r3: ~\n", "routers",
       R"({r1: {service: "s"}})"},
      {"a: {b: ~, c: {d: {}}}\ne: 1\n", "", "{e: 1}"},
      {"s:\n  a.b: v\n  a: {c: w}\n", "s", R"({a: {b: "v", c: "w"}})"},
      {"s:\n  l: [~, {x: ~}]\n", "s", "{l: [null, {x: null}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto config = Loaded(c.content);
    const auto section = c.section.empty() ? nullptr : config->Section(c.section);
    const Loader& loader = c.section.empty() ? *config : *section;
    EXPECT_EQ(TreeText(loader.Settings()), c.want);
  }
}

// A tree whose keys hold no dot and are folded already is copied in one walk; that walk gives what
// the leaf-by-leaf rebuild, which dotted keys need, gives.
TEST_F(ConfigTest, SettingsOfPlainKeysMatchTheLeafByLeafRebuild) {
  const std::string plain =
      "r:\n  a: 1\n  b: ~\n  c: {d: ~, e: {}}\n  l: [~, {x: ~}]\nÉ: {ß: 2, ǅ: 3}\n";
  const std::string plainWant = R"(r: {a: 1, l: [null, {x: null}]}, é: {ß: 2, ǆ: 3})";
  EXPECT_EQ(TreeText(Loaded(plain)->Settings()), "{" + plainWant + "}");
  EXPECT_EQ(TreeText(Loaded("z.y: 4\n" + plain)->Settings()),
            "{r: {a: 1, l: [null, {x: null}]}, z: {y: 4}, é: {ß: 2, ǆ: 3}}");
  // A key that is not folded is looked up folded, and so not found.
  auto arena = std::make_shared<Arena>();
  MapDraft tree;
  tree.Insert("A", Value{std::int64_t{1}});
  tree.Insert("b", Value{std::int64_t{2}});
  EXPECT_EQ(TreeText(Loader(SettingsTree(arena, arena->NewMap(tree))).Settings()), "{b: 2}");
}

TEST_F(ConfigTest, SettingsNeverChangeTheSharedTree) {
  // The null under "a.b" makes the lookup of "a.b" fall through to the tree's mapping a -> b,
  // and the leaf "a.b.c" is then stored below the same path: into a copy, not into the tree.
  auto config = Loaded("a.b: ~\na: {b: {x: 1}}\na.b.c: 2\n");
  for (int i = 0; i < 3; ++i) config->Settings();
  EXPECT_EQ(SectionText(*config, "a"), "{b: {x: 1}}");
}

// The listing keeps each value's place in the file, and the source names the file.
TEST_F(ConfigTest, SettingsKeepWhereKeysAndValuesStandInTheChosenFile) {
  auto config = Loaded("http:\n  routers:\n    R1:\n      service: s\n    a.b: {c: 1}\n");
  EXPECT_EQ(config->ChosenFile(), (dir_ / "config.yaml").string());
  const SettingsTree routers = config->Section("http.routers")->Settings();
  const Value& r1 = routers.at("r1");
  EXPECT_EQ(r1.KeyAt, (Position{3, 5}));
  EXPECT_EQ(r1.At, (Position{4, 7}));
  const Value& service = r1.AsMap()->at("service");
  EXPECT_EQ(service.KeyAt, (Position{4, 7}));
  EXPECT_EQ(service.At, (Position{4, 16}));
  // The map that holds the parts of a dotted key has no place of its own; its values do.
  EXPECT_EQ(routers.at("a").At, Position{});
  const Value& c = routers.at("a").AsMap()->at("b").AsMap()->at("c");
  EXPECT_EQ(c.KeyAt, (Position{5, 11}));
  EXPECT_EQ(c.At, (Position{5, 14}));
  EXPECT_EQ(config->Section("http")->ChosenFile(), "");
}

}  // namespace
}  // namespace confsrc
