// The schema of gateway-check --schema, held against gateway-check itself: every file is checked
// by gateway-check and, as the gateway's reader reads it (gateway-settings prints that tree as
// JSON, its types kept), validated against the schema by python3-jsonschema (validate_json.py),
// which also checks the schema against the metaschema of draft 2020-12.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/check_files.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

using testsupport::WithRouters;

// The sections other than entryPoints, and other than tls.certProviders, each written empty.
constexpr const char* kButEntryPoints =
    "http: {routers: {}, services: {}}\ntls: {certProviders: {}}\n";
constexpr const char* kButProviders = "http: {routers: {}, services: {}}\nentrypoints: {}\n";

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// fileOf names the file of the table's case i.
std::string fileOf(std::size_t i) {
  std::string file = "c";
  file += std::to_string(i);
  file += ".yaml";
  return file;
}

// gateway-check's verdict on a file: the gateway starts with it and gateway-check says nothing,
// it starts with warnings, or it stops.
enum class Verdict { Accepts, Warns, Refuses };

Verdict verdictOf(const testsupport::ProgramRun& run) {
  if (run.Status != 0) return Verdict::Refuses;
  return run.Stderr.empty() ? Verdict::Accepts : Verdict::Warns;
}

class ConfigSchemaTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto schema = testsupport::RunProgram(CHECK_PATH, {"--schema"}, temp_.Path());
    ASSERT_EQ(schema.Status, 0);
    ASSERT_EQ(schema.Stderr, "");
    temp_.WriteFile("schema.json", schema.Stdout);
  }

  // Validate validates the JSON files against the schema and returns each one's line of
  // validate_json.py ("valid", or "invalid: " and the first error), by file.
  std::map<std::string, std::string> Validate(const std::vector<std::string>& files) const {
    std::vector<std::string> arguments = {VALIDATOR_PATH, "schema.json"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    const auto run = testsupport::RunProgram(PYTHON_PATH, arguments, temp_.Path());
    EXPECT_EQ(run.Status, 0) << run.Stderr;
    std::map<std::string, std::string> verdicts;
    std::istringstream lines(run.Stdout);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) verdicts[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return verdicts;
  }

  testsupport::TempDir temp_;
};

TEST_F(ConfigSchemaTest, IsADraft202012SchemaPrintedWithoutReadingAFile) {
  // No file is looked up: the directory holds none, and -C names one that does not exist.
  const auto run = testsupport::RunProgram(CHECK_PATH, {"--schema", "-C", "missing"}, temp_.Path());
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Stderr, "");
  EXPECT_THAT(run.Stdout,
              StartsWith("{\n  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n"));
  EXPECT_THAT(Validate({}), testing::IsEmpty());
  // Editors offer the documented spelling, and the schema says that any other is read alike.
  EXPECT_THAT(run.Stdout, HasSubstr("\"entryPoints\": {\n"));
  EXPECT_THAT(run.Stdout, HasSubstr("Keys match in any letter case"));
}

// Files as gateway-check judges them and as the schema does: (file, gateway-check's verdict,
// whether the schema holds). The schema holds for every file that gateway-check accepts without
// a word, and fails for every file refused for a value of the wrong type or a missing section,
// but for the case at the end, where YAML alone does not tell.
// A file written as JSON is also validated as written, its keys in their letter case, as an
// editor sees it.
TEST_F(ConfigSchemaTest, HoldsForWhatGatewayCheckAcceptsAndFailsForWhatItRefuses) {
  struct Case {
    std::string name;
    std::string yaml;
    Verdict check;
    bool valid;
    bool writtenAsJson = false;
  };
  const std::string mixedCase =
      R"({"HTTP": {"Routers": {"r1": {"EntryPoint": "web", "SERVICE": "app1", "Rules": "x"}},)"
      R"( "Services": {"app1": "http://127.0.0.1:3001"}},)"
      R"( "ENTRYPOINTS": {"web": {"Tls": {"Enabled": true}}},)"
      R"( "tls": {"CERTPROVIDERS": {"d": {"Cert": "c", "KEY": "k"}}}})";
  const Case cases[] = {
      // Accepted without a word.
      {"the shipped file", readFile(SHIPPED_CONFIG), Verdict::Accepts, true},
      {"a router naming what is defined", WithRouters("    r1: {entryPoint: web, service: app1}\n"),
       Verdict::Accepts, true},
      {"routers with texts of every kind",
       WithRouters("    r1: {entryPoint: web, service: app1, rules: 'a\"b'}\n    r0: {rules: x}\n"
                   "    r2: {rules: \"a\\Nb\"}\n    r3: {rules: \"\\u00a0é\\u00ff\"}\n"
                   "    \u65e5\u672c\u8a9e\u306e: {rules: x}\n    cafe\u0301: {rules: y}\n"),
       Verdict::Accepts, true},
      {"keys in other letter cases",
       "HTTP:\n  Routers:\n    Router1:\n      EntryPoint: web\n      Service: app1\n"
       "      RULES: 'A && B || C'\n  SERVICES:\n    App1: '127.0.0.1:3001'\nEntryPoints:\n"
       "  WEB:\n    TLS:\n      Enabled: false\nTls:\n  CertProviders:\n    Default:\n"
       "      CERT: certs/server.crt\n      Key: certs/server.key\n",
       Verdict::Accepts, true},
      {"keys in other letter cases, as written", mixedCase, Verdict::Accepts, true, true},
      {"keys holding characters that fold to ASCII letters (the Kelvin sign, I with a dot)",
       R"({"http": {"routers": {}, "services": {"app1": "u"}},)"
       R"( "entryPo\u0130nts": {"web": {"tls": {"enabled": false}}},)"
       R"( "tls": {"certProviders": {"d": {"cert": "c", "\u212Aey": "k"}}}})",
       Verdict::Warns, true, true},
      {"top-level keys with dots in place of the sections",
       "http.routers: {r1: {rules: x}}\nhttp.services: {app1: u}\n"
       "entryPoints: {web: {tls: {enabled: TRUE}}}\ntls.certProviders: {d: {cert: c, key: k}}\n",
       Verdict::Accepts, true},
      {"an entry point's tls.enabled written with a dot",
       "http: {routers: {r1: {entryPoint: web}}, services: {app1: u}}\n"
       "entrypoints: {web: {tls.enabled: true}}\ntls: {certProviders: {d: {cert: c, key: k}}}\n",
       Verdict::Accepts, true},
      {"nulls, and entries of nothing but nulls and empty mappings, beside real ones",
       "http:\n  routers:\n    nullrouter:\n    emptyrouter: {}\n    nullfields: {service: , "
       "rules: }\n"
       "    r1: {rules: x}\n  services:\n    nullservice:\n    app1: u\n"
       "entrypoints:\n  emptyentry: {}\n  emptytls: {tls: {}}\n  nulltls: {tls: }\n"
       "  nullenabled: {tls: {enabled: }}\n  web: {tls: {enabled: true}}\n"
       "tls:\n  certProviders:\n    nullprovider:\n    emptyprovider: {cert: , key: }\n"
       "    d: {cert: c, key: k}\n",
       Verdict::Accepts, true},
      // Warned of: the schema holds for keys that nothing reads, as the gateway ignores them,
      // and fails for names holding ".".
      {"keys that nothing reads", WithRouters("    r1:\n      servce: app1\n      url: x\n"),
       Verdict::Warns, true},
      {"sections written empty",
       "{http: {routers: {}, services: {}}, entrypoints: {}, tls: {certProviders: {}}}",
       Verdict::Warns, true},
      {"a top-level key with dots beside the nested section",
       "http.routers: {r1: {rules: x}}\n" + WithRouters("    r2: {rules: y}\n"), Verdict::Warns,
       true},
      {"a router name holding \".\"", WithRouters("    static.v1: {rules: x}\n"), Verdict::Warns,
       false},
      {"an entry point name holding \".\"",
       "http: {routers: {}, services: {app1: u}}\nentrypoints:\n  web.v2: {tls: {enabled: true}}\n"
       "  web: {}\ntls: {certProviders: {d: {cert: c, key: k}}}\n",
       Verdict::Warns, false},
      // Refused for a missing section.
      {"no http.routers", "http: {services: {}}\nentrypoints: {}\ntls: {certProviders: {}}\n",
       Verdict::Refuses, false},
      {"http.routers with nothing after its colon",
       "http:\n  routers:\n  services: {}\nentrypoints: {}\ntls: {certProviders: {}}\n",
       Verdict::Refuses, false},
      {"no entryPoints", kButEntryPoints, Verdict::Refuses, false},
      {"no tls.certProviders", std::string(kButProviders) + "tls: {}\n", Verdict::Refuses, false},
      {"no tls.certProviders, in letter cases of its own, as written",
       R"({"Http": {"Routers": {}, "Services": {}}, "EntryPoints": {}, "TLS": {"Providers": {}}})",
       Verdict::Refuses, false, true},
      {"a file of nothing but comments", "# nothing yet\n", Verdict::Refuses, false},
      // Refused for a value of the wrong type.
      {"http.routers as text",
       "http:\n  routers: none\n  services: {}\nentrypoints: {}\ntls: {certProviders: {}}\n",
       Verdict::Refuses, false},
      {"http.routers as a list",
       "http:\n  services: {}\n  routers:\n    - r1\nentrypoints: {}\ntls: {certProviders: {}}\n",
       Verdict::Refuses, false},
      {"http.services as an integer",
       "http:\n  routers: {}\n  services: 3001\nentrypoints: {}\ntls: {certProviders: {}}\n",
       Verdict::Refuses, false},
      {"a router as text", WithRouters("    r1: 'A && B'\n"), Verdict::Refuses, false},
      {"a service's URL as an integer",
       "http:\n  routers: {}\n  services:\n    app1: 3001\nentrypoints: {}\n"
       "tls: {certProviders: {}}\n",
       Verdict::Refuses, false},
      {"a service name holding \".\"",
       "http:\n  routers: {}\n  services:\n    app.v1: 'x'\nentrypoints: {}\n"
       "tls: {certProviders: {}}\n",
       Verdict::Refuses, false},
      {"an entry point as a boolean", std::string(kButEntryPoints) + "entrypoints:\n  web: true\n",
       Verdict::Refuses, false},
      {"a certificate provider as text",
       std::string(kButProviders) + "tls:\n  certProviders:\n    default: certs/server.crt\n",
       Verdict::Refuses, false},
      {"rules as an integer", WithRouters("    r1:\n      rules: 42\n"), Verdict::Refuses, false},
      {"rules as a floating-point number", WithRouters("    r1: {rules: 1.5}\n"), Verdict::Refuses,
       false},
      {"rules tagged as an integer", WithRouters("    r1: {rules: !!int 7}\n"), Verdict::Refuses,
       false},
      {"a service as a boolean", WithRouters("    r1:\n      service: true\n"), Verdict::Refuses,
       false},
      {"an entry point as a list", WithRouters("    r1:\n      entryPoint: [web]\n"),
       Verdict::Refuses, false},
      {"a router's service holding a key", WithRouters("    r1: {service.name: app1}\n"),
       Verdict::Refuses, false},
      {"rules as an integer, in letter cases of its own, as written",
       R"({"Http": {"ROUTERS": {"r1": {"Rules": 42}}, "Services": {}}, "EntryPoints": {},)"
       R"( "TLS": {"CertProviders": {}}})",
       Verdict::Refuses, false, true},
      {"an entry point's tls as a boolean",
       std::string(kButEntryPoints) + "entrypoints:\n  web:\n    tls: true\n", Verdict::Refuses,
       false},
      {"enabled as yes, which is text",
       std::string(kButEntryPoints) + "entrypoints:\n  web:\n    tls:\n      enabled: yes\n",
       Verdict::Refuses, false},
      {"enabled in quotes",
       std::string(kButEntryPoints) + "entrypoints:\n  web: {tls: {enabled: 'true'}}\n",
       Verdict::Refuses, false},
      {"tls.enabled with a dot, as text",
       std::string(kButEntryPoints) + "entrypoints:\n  web: {tls.enabled: 'on'}\n",
       Verdict::Refuses, false},
      {"a certificate provider without cert",
       std::string(kButProviders) + "tls:\n  certProviders:\n    default:\n      key: k\n",
       Verdict::Refuses, false},
      {"a certificate provider whose key holds nothing",
       std::string(kButProviders) + "tls:\n  certProviders:\n    default: {cert: c, key: }\n",
       Verdict::Refuses, false},
      // Text written as a mapping of nothing is left out, as absent, which gateway-check warns
      // of; the schema holds text to be a string, and fails.
      {"a router's service written as {}", WithRouters("    r1: {rules: x, service: {}}\n"),
       Verdict::Warns, false},
      // The gateway's reader types a plain date as a timestamp, which gateway-settings prints as
      // a JSON string; an editor that reads YAML 1.2 takes it for a string too. The schema
      // cannot tell it from text in quotes, so it holds here: the schema's comment says so.
      {"cert as a date, which the reader types as a timestamp",
       std::string(kButProviders) +
           "tls:\n  certProviders:\n    default:\n      key: k\n      cert: 2024-01-31\n",
       Verdict::Refuses, true},
  };
  std::vector<std::string> instances;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = fileOf(i);
    temp_.WriteFile(file, c.yaml);
    const auto check = testsupport::RunProgram(CHECK_PATH, {file}, temp_.Path());
    EXPECT_EQ(verdictOf(check), c.check) << check.Stderr;
    const auto settings = testsupport::RunProgram(SETTINGS_PATH, {file}, temp_.Path());
    ASSERT_EQ(settings.Status, 0) << settings.Stderr;
    temp_.WriteFile(file + ".json", settings.Stdout);
    instances.push_back(file + ".json");
    if (c.writtenAsJson) instances.push_back(file);
  }
  const std::map<std::string, std::string> verdicts = Validate(instances);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = fileOf(i);
    for (const std::string& instance : {file + ".json", file}) {
      if (instance == file && !c.writtenAsJson) continue;
      const auto found = verdicts.find(instance);
      ASSERT_NE(found, verdicts.end()) << instance;
      if (c.valid) {
        EXPECT_EQ(found->second, "valid") << instance;
      } else {
        EXPECT_THAT(found->second, StartsWith("invalid: ")) << instance;
      }
    }
  }
}

}  // namespace
