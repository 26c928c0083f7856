#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/log_line.h"
#include "testsupport/temp_dir.h"

namespace config {

// Readable failure output for the records.
void PrintTo(const Router& router, std::ostream* os) {
  *os << "{EntryPoint: \"" << router.EntryPoint << "\", Service: \"" << router.Service
      << "\", Rules: \"" << router.Rules << "\"}";
}
void PrintTo(const Service& service, std::ostream* os) {
  *os << "{URL: \"" << service.URL << "\"}";
}
void PrintTo(const EntryPoint& entryPoint, std::ostream* os) {
  *os << "{Address: \"" << entryPoint.Address << "\", TLS.Enabled: " << std::boolalpha
      << (entryPoint.TLS != nullptr && entryPoint.TLS->Enabled) << "}";
}
void PrintTo(const CertProvider& provider, std::ostream* os) {
  *os << "{Key: \"" << provider.Key << "\", Cert: \"" << provider.Cert << "\"}";
}
void PrintTo(const Problem& problem, std::ostream* os) {
  *os << (problem.Severity == Problem::Level::Error ? "error" : "warning") << " at "
      << problem.At.Line << ":" << problem.At.Column << ": " << problem.Text;
}

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::Pointee;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

EntryPoint entryPointWithTLS(bool enabled) {
  EntryPoint entryPoint;
  entryPoint.TLS->Enabled = enabled;
  return entryPoint;
}

// IsEntryPoint matches a built entry point: no address, and a TLS record with the switch.
testing::Matcher<const EntryPoint&> IsEntryPoint(bool tlsEnabled) {
  return AllOf(Field(&EntryPoint::Address, IsEmpty()),
               Field(&EntryPoint::TLS, Pointee(Field(&EntryPointTLS::Enabled, tlsEnabled))));
}

Router rulesOnly(std::string rules) {
  Router router;
  router.Rules = std::move(rules);
  return router;
}

// Each test runs in a fresh temporary directory of its own, since Init reads ./assets/config.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::create_directories(fs::path(dir_.Path()) / "assets" / "config");
    fs::current_path(dir_.Path());
  }

  void TearDown() override { fs::current_path(previous_); }

  static void WriteConfig(const std::string& yaml) {
    std::ofstream("assets/config/config.yaml") << yaml;
  }

  // InitError returns the message of the Error that Init throws, or "" when it throws none.
  static std::string InitError() {
    try {
      Init();
    } catch (const Error& error) {
      return error.what();
    }
    return "";
  }

  testsupport::TempDir dir_;
  fs::path previous_;
};

constexpr const char* exampleFile = R"(http:
  routers:
    router1:
      entryPoint: web
      service: app1
      rules: 'A && B || C'
  services:
    app1: '127.0.0.1:3001'
entrypoints:
  web:
    tls:
      enabled: false
tls:
  certProviders:
    default:
      cert: certs/server.crt
      key: certs/server.key
)";

void expectExampleModel(const Config& model) {
  EXPECT_THAT(
      model.HTTP.Routers,
      UnorderedElementsAre(
          Pair("router1", Router{.EntryPoint = "web", .Service = "app1", .Rules = "A && B || C"})));
  EXPECT_THAT(model.HTTP.Services,
              UnorderedElementsAre(Pair("app1", Service{.URL = "127.0.0.1:3001"})));
  EXPECT_THAT(model.EntryPoints, UnorderedElementsAre(Pair("web", IsEntryPoint(false))));
  EXPECT_THAT(model.TLS.CertProviders,
              UnorderedElementsAre(Pair(
                  "default", CertProvider{.Key = "certs/server.key", .Cert = "certs/server.crt"})));
}

TEST_F(ConfigTest, ExampleFileFillsEveryMap) {
  WriteConfig(exampleFile);
  expectExampleModel(Init());
}

TEST_F(ConfigTest, ShippedConfigurationLoads) {
  fs::copy_file(SHIPPED_CONFIG, "assets/config/config.yaml");
  const Config model = Init();
  EXPECT_THAT(model.HTTP.Services,
              UnorderedElementsAre(Pair("app1", Service{.URL = "http://127.0.0.1:3001"}),
                                   Pair("app2", Service{.URL = "http://127.0.0.1:3002"})));
  EXPECT_THAT(model.HTTP.Routers, SizeIs(3));
  model.HTTP.Routers.ForEach([](const std::string& name, const Router& router) {
    SCOPED_TRACE(name);
    EXPECT_THAT(router.Rules, AllOf(HasSubstr("&&"), HasSubstr("||")));
    EXPECT_NE(router.EntryPoint, "");
    EXPECT_NE(router.Service, "");
  });
  EXPECT_THAT(model.EntryPoints, UnorderedElementsAre(Pair("web", IsEntryPoint(false)),
                                                      Pair("websecure", IsEntryPoint(true))));
  EXPECT_THAT(model.TLS.CertProviders, SizeIs(1));
}

TEST_F(ConfigTest, KeysMatchInAnyLetterCaseAndNamesArriveInLowerCase) {
  WriteConfig(R"(HTTP:
  Routers:
    Router1:
      EntryPoint: web
      Service: app1
      RULES: 'A && B || C'
  SERVICES:
    App1: '127.0.0.1:3001'
EntryPoints:
  WEB:
    TLS:
      Enabled: false
Tls:
  CertProviders:
    Default:
      CERT: certs/server.crt
      Key: certs/server.key
)");
  expectExampleModel(Init());
}

TEST_F(ConfigTest, NullAndEmptyEntriesAreLeftOut) {
  WriteConfig(R"(http:
  routers:
    nullrouter:
    emptyrouter: {}
    nullfields: {service: , rules: }
    onlyrules: {rules: 'Host(a)'}
  services:
    nullservice:
    app1: 'http://127.0.0.1:3001'
entrypoints:
  emptyentry: {}
  emptytls: {tls: {}}
  nulltls: {tls: }
  unknownonly: {address: ':80'}
  tlswithoutenabled: {tls: {other: 1}}
  nulltlswithaddress: {tls: , address: ':443'}
tls:
  certProviders:
    nullprovider:
    emptyprovider: {cert: , key: }
)");
  const Config model = Init();
  EXPECT_THAT(model.HTTP.Routers, UnorderedElementsAre(Pair("onlyrules", rulesOnly("Host(a)"))));
  EXPECT_THAT(model.HTTP.Services,
              UnorderedElementsAre(Pair("app1", Service{.URL = "http://127.0.0.1:3001"})));
  EXPECT_THAT(model.EntryPoints,
              UnorderedElementsAre(Pair("unknownonly", IsEntryPoint(false)),
                                   Pair("tlswithoutenabled", IsEntryPoint(false)),
                                   Pair("nulltlswithaddress", IsEntryPoint(false))));
  EXPECT_THAT(model.TLS.CertProviders, IsEmpty());
}

TEST_F(ConfigTest, FieldsAndSwitchesLeftOutOrWrittenOddlyGetTheirMeaning) {
  struct Case {
    std::string name;
    std::string yaml;
    Routers wantRouters;
    std::map<std::string, bool> wantEntryPointsTLS;  // entry point name -> TLS switch
  };
  const Case cases[] = {
      {"a router with only rules has an empty entry point and service",
       "{http: {routers: {r1: {rules: 'A || B'}}, services: {}}, entrypoints: {}, "
       "tls: {certProviders: {}}}",
       {{"r1", rulesOnly("A || B")}},
       {}},
      {"an entry point with only an unknown key has TLS off and no address",
       "{http: {routers: {}, services: {}}, entrypoints: {web: {address: ':8080'}}, "
       "tls: {certProviders: {}}}",
       {},
       {{"web", false}}},
      {"enabled written TRUE turns TLS on",
       "{http: {routers: {}, services: {}}, entrypoints: {websecure: {tls: {enabled: TRUE}}}, "
       "tls: {certProviders: {}}}",
       {},
       {{"websecure", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.yaml);
    const Config model = Init();
    EXPECT_EQ(model.HTTP.Routers, c.wantRouters);
    EXPECT_THAT(model.EntryPoints, SizeIs(c.wantEntryPointsTLS.size()));
    for (const auto& [name, tlsEnabled] : c.wantEntryPointsTLS) {
      EXPECT_THAT(model.EntryPoints, Contains(Pair(name, IsEntryPoint(tlsEnabled))));
    }
  }
}

TEST_F(ConfigTest, SectionsWrittenEmptyGiveAnEmptyModel) {
  WriteConfig("{http: {routers: {}, services: {}}, entrypoints: {}, tls: {certProviders: {}}}");
  EXPECT_EQ(Init(), Config{});
}

TEST_F(ConfigTest, DottedTopLevelKeyIsUsedBeforeTheNestedSection) {
  WriteConfig(R"(http.routers:
  dotted: {rules: 'from the dotted key'}
http:
  routers:
    nested: {rules: 'from inside http'}
  services: {}
entrypoints: {}
tls: {certProviders: {}}
)");
  EXPECT_THAT(Init().HTTP.Routers,
              UnorderedElementsAre(Pair("dotted", rulesOnly("from the dotted key"))));
}

TEST_F(ConfigTest, TwoInitCallsGiveDistinctModelsWithEqualContent) {
  WriteConfig(exampleFile);
  const Config first = Init();
  const Config second = Init();
  EXPECT_EQ(first, second);
  EXPECT_NE(&first.HTTP.Routers.at("router1"), &second.HTTP.Routers.at("router1"));
  EXPECT_NE(first.EntryPoints.at("web").TLS.get(), second.EntryPoints.at("web").TLS.get());
}

TEST_F(ConfigTest, InitReadsTheFileAnew) {
  WriteConfig(exampleFile);
  const Config first = Init();
  WriteConfig("{http: {routers: {}, services: {}}, entrypoints: {}, tls: {certProviders: {}}}");
  EXPECT_NE(Init(), first);
}

TEST(ForEachTest, OverAnEmptyMapCallsNothing) {
  int calls = 0;
  Routers().ForEach([&](const std::string&, const Router&) { ++calls; });
  Services().ForEach([&](const std::string&, const Service&) { ++calls; });
  EntryPoints().ForEach([&](const std::string&, const EntryPoint&) { ++calls; });
  forEach(CertProviders(), [&](const std::string&, const CertProvider&) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ForEachTest, VisitsEachEntryOnceWithItsName) {
  const Routers routers{{"a", rulesOnly("1")}, {"b", rulesOnly("2")}, {"c", rulesOnly("3")}};
  std::vector<std::pair<std::string, std::string>> seen;
  routers.ForEach([&](const std::string& name, const Router& router) {
    seen.emplace_back(name, router.Rules);
  });
  EXPECT_THAT(seen, UnorderedElementsAre(Pair("a", "1"), Pair("b", "2"), Pair("c", "3")));

  const Services services{{"s1", Service{.URL = "u1"}}, {"s2", Service{.URL = "u2"}}};
  seen.clear();
  services.ForEach([&](const std::string& name, const Service& service) {
    seen.emplace_back(name, service.URL);
  });
  EXPECT_THAT(seen, UnorderedElementsAre(Pair("s1", "u1"), Pair("s2", "u2")));

  EntryPoints entryPoints;
  entryPoints.emplace("web", entryPointWithTLS(false));
  entryPoints.emplace("websecure", entryPointWithTLS(true));
  std::vector<std::pair<std::string, bool>> switches;
  entryPoints.ForEach([&](const std::string& name, const EntryPoint& entryPoint) {
    switches.emplace_back(name, entryPoint.TLS->Enabled);
  });
  EXPECT_THAT(switches, UnorderedElementsAre(Pair("web", false), Pair("websecure", true)));

  // The walk under the three ForEach serves any map, the certificate providers' included.
  const CertProviders providers{{"p1", CertProvider{.Key = "k1", .Cert = "c1"}},
                                {"p2", CertProvider{.Key = "k2", .Cert = "c2"}},
                                {"p3", CertProvider{.Key = "k3", .Cert = "c3"}}};
  seen.clear();
  forEach(providers, [&](const std::string& name, const CertProvider& provider) {
    seen.emplace_back(name, provider.Key + provider.Cert);
  });
  EXPECT_THAT(seen,
              UnorderedElementsAre(Pair("p1", "k1c1"), Pair("p2", "k2c2"), Pair("p3", "k3c3")));
}

TEST_F(ConfigTest, MissingFileGivesTheSourcesNotFoundMessage) {
  const std::string searched = (fs::current_path() / "assets" / "config").string();
  EXPECT_EQ(InitError(), "Config File \"config\" Not Found in \"[" + searched + "]\"");
}

TEST_F(ConfigTest, InvalidYAMLGivesTheSourcesParseMessage) {
  WriteConfig("http: [unclosed\n");
  EXPECT_THAT(InitError(), StartsWith("While parsing config: "));
}

// Every kind of model error, each with the place it names: the value at fault, the provider's
// name for a missing cert or key, and for a missing section its key written with nothing after
// it, a misspelling of it, or the key of the mapping that lacks it (the file alone when there is
// none).
TEST_F(ConfigTest, UnusableConfigurationNamesThePlaceTheKeyAndWhatWasFound) {
  const std::string file = (fs::current_path() / "assets" / "config" / "config.yaml").string();
  const std::string empty = "http: {routers: {}, services: {}}\n";
  const std::string rest = "entrypoints: {}\ntls: {certProviders: {}}\n";
  const std::string http = "http:\n  services: {}\n  routers:\n";
  const std::string entryPoints =
      "http: {routers: {}, services: {}}\ntls: {certProviders: {}}\n"
      "entrypoints:\n";
  const std::string providers =
      "http: {routers: {}, services: {}}\nentrypoints: {}\ntls:\n"
      "  certProviders:\n";
  struct Case {
    std::string yaml;
    std::string at;  // LINE:COLUMN, or empty when only the file is named
    std::string message;
  };
  const Case cases[] = {
      // Required sections.
      {"http: {services: {}}\n" + rest, "1:1",
       "http.routers: expected a mapping from router names to routers, found nothing; write {} "
       "for none"},
      {"http:\n  routers:\n  services: {}\n" + rest, "2:3",
       "http.routers: expected a mapping from router names to routers, found nothing; write {} "
       "for none"},
      {"http:\n  routers: none\n  services: {}\n" + rest, "2:12",
       "http.routers: expected a mapping from router names to routers, found text \"none\""},
      {"http:\n  services: {}\n  routers:\n    - r1\n" + rest, "4:5",
       "http.routers: expected a mapping from router names to routers, found a list"},
      {"http:\n  routers: {}\n  services: 3001\n" + rest, "3:13",
       "http.services: expected a mapping from service names to URLs, found an integer"},
      {empty + "tls: {certProviders: {}}\n", "",
       "entryPoints: expected a mapping from entry point names to entry points, found nothing; "
       "write {} for none"},
      {empty + "entrypoints: {}\ntls: {}\n", "3:1",
       "tls.certProviders: expected a mapping from certificate provider names to providers, found "
       "nothing; write {} for none"},
      {empty + "entrypoints: {}\ntls:\n  certProvider: {}\n", "4:3",
       "tls.certProviders: expected a mapping from certificate provider names to providers, found "
       "nothing; the key here is not read: did you mean \"certProviders\"?"},
      // Entries of the wrong kind.
      {http + "    r1: 'A && B'\n" + rest, "4:9",
       "http.routers.r1: expected a router mapping with entryPoint, service and rules, found text "
       "\"A && B\""},
      {"http:\n  routers: {}\n  services:\n    app1: 3001\n" + rest, "4:11",
       "http.services.app1: expected the service's URL as text, found an integer; write the value "
       "in quotes"},
      {"http:\n  routers: {}\n  services:\n    app.v1: 'x'\n" + rest, "4:5",
       "http.services: the service name \"app.v1\" holds \".\", so it is read as the service "
       "\"app\" holding the key \"v1\"; names must not contain \".\""},
      {"http:\n  routers: {}\n  services:\n    app: {url: x}\n" + rest, "4:10",
       "http.services.app: expected the service's URL as text, found a mapping; write the URL "
       "right after the service name"},
      {entryPoints + "  web: true\n", "4:8",
       "entryPoints.web: expected an entry point mapping, found a boolean"},
      {providers + "    default: certs/server.crt\n", "5:14",
       "tls.certProviders.default: expected a certificate provider mapping with cert and key, "
       "found text \"certs/server.crt\""},
      // Values of the wrong type.
      {http + "    r1:\n      rules: 42\n" + rest, "5:14",
       "http.routers.r1.rules: expected text, found an integer; write the value in quotes"},
      {http + "    r1: {rules: 1.5}\n" + rest, "4:17",
       "http.routers.r1.rules: expected text, found a floating-point number; write the value in "
       "quotes"},
      {http + "    r1:\n      service: true\n" + rest, "5:16",
       "http.routers.r1.service: expected text, found a boolean; write the value in quotes"},
      {http + "    r1:\n      entryPoint: [web]\n" + rest, "5:19",
       "http.routers.r1.entryPoint: expected text, found a list"},
      {entryPoints + "  web:\n    tls: true\n", "5:10",
       "entryPoints.web.tls: expected a mapping holding enabled, found a boolean"},
      {entryPoints + "  web:\n    tls:\n      enabled: yes\n", "6:16",
       "entryPoints.web.tls.enabled: expected true or false, found text \"yes\"; write true or "
       "false without quotes"},
      {entryPoints + "  web: {tls: {enabled: 'true'}}\n", "4:24",
       "entryPoints.web.tls.enabled: expected true or false, found text \"true\"; write true or "
       "false without quotes"},
      {providers + "    default:\n      key: k\n      cert: 2024-01-31\n", "7:13",
       "tls.certProviders.default.cert: expected the certificate as text, found a timestamp; "
       "write the value in quotes"},
      // A tag or an anchor is part of the value it stands before.
      {http + "    r1: {rules: !!int 7}\n" + rest, "4:17",
       "http.routers.r1.rules: expected text, found an integer; write the value in quotes"},
      // Control characters in a found text stay escaped, so the message is one line.
      {http + "    r1: \"a\\nb\"\n" + rest, "4:9",
       "http.routers.r1: expected a router mapping with entryPoint, service and rules, found text "
       "\"a\\nb\""},
      // Bytes that are not UTF-8 are escaped too.
      {http + "    r1: !!binary /w==\n" + rest, "4:9",
       "http.routers.r1: expected a router mapping with entryPoint, service and rules, found text "
       "\"\\xff\""},
      // Providers without cert or key: the provider's name is the place.
      {providers + "    default:\n      key: k\n", "5:5",
       "tls.certProviders.default.cert: expected the certificate as text, found nothing; a "
       "certificate provider needs both cert and key"},
      {providers + "    default: {cert: c, kye: k}\n", "5:24",
       "tls.certProviders.default.key: expected the key as text, found nothing; the key here is "
       "not read: did you mean \"key\"?"},
      {providers + "    default: {cert: c, key: }\n", "5:5",
       "tls.certProviders.default.key: expected the key as text, found nothing; a certificate "
       "provider needs both cert and key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    WriteConfig(c.yaml);
    const std::string where = c.at.empty() ? file : file + ":" + c.at;
    EXPECT_EQ(InitError(), where + ": Config error at " + c.message);
  }
}

// Without the gateway's reporter every error is reported, each entry at fault is left out, and
// the rest of the model is built.
TEST_F(ConfigTest, ABuildThatGoesOnReportsEveryErrorAndLeavesOutTheEntriesAtFault) {
  WriteConfig(R"(http:
  routers:
    good: {rules: 'A'}
    bad: {rules: 42, service: true}
  services:
    app1: 'u'
    app2: 3
entrypoints:
  web: {tls: {enabled: on}}
tls:
)");
  const auto source = NewSource();
  ASSERT_EQ(source->Load(), std::nullopt);
  std::vector<Problem> problems;
  const Config model = Build(*source, [&](const Problem& problem) { problems.push_back(problem); });
  EXPECT_THAT(model.HTTP.Routers, UnorderedElementsAre(Pair("good", rulesOnly("A"))));
  EXPECT_THAT(model.HTTP.Services, UnorderedElementsAre(Pair("app1", Service{.URL = "u"})));
  EXPECT_THAT(model.EntryPoints, IsEmpty());
  EXPECT_THAT(model.TLS.CertProviders, IsEmpty());
  using Level = Problem::Level;
  EXPECT_THAT(
      problems,
      UnorderedElementsAre(
          Problem{Level::Error,
                  {4, 18},
                  "http.routers.bad.rules: expected text, found an integer; write the value in "
                  "quotes"},
          Problem{Level::Error,
                  {4, 31},
                  "http.routers.bad.service: expected text, found a boolean; write the value in "
                  "quotes"},
          Problem{Level::Error,
                  {7, 11},
                  "http.services.app2: expected the service's URL as text, found an integer; "
                  "write the value in quotes"},
          Problem{Level::Error,
                  {9, 24},
                  "entryPoints.web.tls.enabled: expected true or false, found text \"on\"; write "
                  "true or false without quotes"},
          Problem{Level::Error,
                  {10, 1},
                  "tls.certProviders: expected a mapping from certificate provider names to "
                  "providers, found nothing; write {} for none"}));
}

// The death test comes first: once InitAppConfig has built the model, later calls in the same
// process change nothing. The child is forked where the statement runs, so it works in the
// parent's directory, which the parent removes: a child that ran the test from its start would
// make a directory of its own and end before removing it.
TEST_F(ConfigTest, InitAppConfigLogsTheMessageAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  WriteConfig(
      "{http: {routers: {r1: {rules: 42}}, services: {}}, entrypoints: {}, tls: "
      "{certProviders: {}}}");
  EXPECT_EXIT(InitAppConfig(), testing::ExitedWithCode(1),
              "^" + std::string(testsupport::kLogLinePrefix) +
                  "[^ ]+/assets/config/"
                  "config[.]yaml:1:31: Config error at http[.]routers[.]r1[.]rules: expected text, "
                  "found an integer; write the value in "
                  "quotes\n$");
}

TEST_F(ConfigTest, InitAppConfigBuildsTheGlobalModel) {
  WriteConfig(exampleFile);
  InitAppConfig();
  ASSERT_NE(AppConfig, nullptr);
  expectExampleModel(*AppConfig);
}

}  // namespace
}  // namespace config
