// gateway-check run as a user runs it: a file in a directory of its own, the model on standard
// output, every problem on standard error, and the exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/check_files.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A file without problems, whose routers section holds the lines given; what follows them.
constexpr auto* withRouters = &testsupport::WithRouters;
constexpr std::string_view kRest = testsupport::kAfterRouters;

class GatewayCheckTest : public testing::Test {
 protected:
  testsupport::ProgramRun Check(const std::vector<std::string>& arguments) const {
    return testsupport::RunProgram(PROGRAM_PATH, arguments, temp_.Path());
  }
  testsupport::ProgramRun CheckFile(const std::string& yaml) const {
    temp_.WriteFile("c.yaml", yaml);
    return Check({"c.yaml"});
  }
  testsupport::TempDir temp_;
};

TEST_F(GatewayCheckTest, PrintsTheModelSortedByNameInColumns) {
  const auto run = CheckFile(
      "http:\n"
      "  routers:\n"
      "    Zeta: {entryPoint: web, service: app1, rules: 'Path(`/z`) || Path(`/y`)'}\n"
      "    alpha: {rules: \"x\\ty\"}\n"
      "  services:\n"
      "    app1: 'http://127.0.0.1:3001'\n"
      "    ünï: 'http://[::1]:3002'\n"
      "entrypoints:\n"
      "  web: {address: ':80'}\n"
      "  websecure: {tls: {enabled: true}}\n"
      "tls:\n"
      "  certProviders:\n"
      "    default: {cert: c.crt, key: c.key}\n");
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Stdout,
            "ROUTER  ENTRY POINT  SERVICE  RULES\n"
            "alpha   \"\"           \"\"       \"x\\ty\"\n"
            "zeta    web          app1     Path(`/z`) || Path(`/y`)\n"
            "\n"
            "SERVICE  URL\n"
            "app1     http://127.0.0.1:3001\n"
            "ünï      http://[::1]:3002\n"
            "\n"
            "ENTRY POINT  TLS\n"
            "web          off\n"
            "websecure    on\n"
            "\n"
            "CERTIFICATE PROVIDER  CERT   KEY\n"
            "default               c.crt  c.key\n");
  EXPECT_EQ(run.Stderr, "c.yaml:9:9: warning: entryPoints.web: the key \"address\" is not read\n");
}

// A control character outside ASCII (NEL, or CSI, which a terminal may act on) is escaped as
// the ASCII ones are; other characters outside ASCII are shown as written.
TEST_F(GatewayCheckTest, QuotesTextsHoldingControlCharactersOutsideAscii) {
  const auto run = CheckFile(
      withRouters("    r1: {entryPoint: web, service: app1, rules: \"a\\Nb\"}\n"
                  "    r2: {entryPoint: web, service: app1, rules: \"\\u009b2J\"}\n"
                  "    r3: {entryPoint: web, service: app1, rules: \"\\u00a0é\\u00ff\"}\n"));
  EXPECT_EQ(run.Status, 0);
  EXPECT_THAT(run.Stdout, StartsWith("ROUTER  ENTRY POINT  SERVICE  RULES\n"
                                     "r1      web          app1     \"a\\u0085b\"\n"
                                     "r2      web          app1     \"\\u009b2J\"\n"
                                     "r3      web          app1     \u00a0é\u00ff\n"
                                     "\n"));
}

// Columns line up as a terminal shows them: a CJK character takes two columns, a combining
// accent none.
TEST_F(GatewayCheckTest, AlignsColumnsByTheWidthATerminalShows) {
  const auto run = CheckFile(
      withRouters("    \u65e5\u672c\u8a9e\u306e: {entryPoint: web, service: app1, rules: x}\n"
                  "    cafe\u0301: {entryPoint: web, service: app1, rules: y}\n"));
  EXPECT_EQ(run.Status, 0);
  EXPECT_THAT(run.Stdout, StartsWith("ROUTER    ENTRY POINT  SERVICE  RULES\n"
                                     "cafe\u0301      web          app1     y\n"
                                     "\u65e5\u672c\u8a9e\u306e  web          app1     x\n"
                                     "\n"));
}

TEST_F(GatewayCheckTest, PrintsTheModelAsJson) {
  temp_.WriteFile("c.yaml", withRouters("    r1: {entryPoint: web, service: app1, rules: 'a\"b'}\n"
                                        "    r0: {rules: x}\n"));
  const auto run = Check({"--json", "c.yaml"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Stderr, "");
  EXPECT_EQ(run.Stdout,
            "{\n"
            "  \"routers\": {\n"
            "    \"r0\": {\"entryPoint\": \"\", \"service\": \"\", \"rules\": \"x\"},\n"
            "    \"r1\": {\"entryPoint\": \"web\", \"service\": \"app1\", \"rules\": \"a\\\"b\"}\n"
            "  },\n"
            "  \"services\": {\n"
            "    \"app1\": {\"url\": \"http://127.0.0.1:3001\"}\n"
            "  },\n"
            "  \"entryPoints\": {\n"
            "    \"web\": {\"tls\": true}\n"
            "  },\n"
            "  \"certProviders\": {\n"
            "    \"default\": {\"cert\": \"c.crt\", \"key\": \"c.key\"}\n"
            "  }\n"
            "}\n");
}

// Every kind of warning and error, each with its place: (file, lines on standard error, status).
// The lines come in the order of their places; at one place, errors come first.
TEST_F(GatewayCheckTest, ReportsEveryProblemAtItsPlace) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"a file without problems", withRouters("    r1: {entryPoint: web, service: app1}\n"), "", 0},
      {"routers named as keys are routers when they hold a router's keys",
       withRouters("    services: {entryPoint: web, service: app1}\n    rules: {rules: x}\n"), "",
       0},
      {"a typo next to a known key has a hint, a key far from any has none",
       withRouters("    r1:\n      servce: app1\n      url: x\n"),
       "c.yaml:4:7: warning: http.routers.r1: the key \"servce\" is not read; did you mean "
       "\"service\"?\n"
       "c.yaml:5:7: warning: http.routers.r1: the key \"url\" is not read\n",
       0},
      {"typos at every depth",
       "http:\n  routers:\n    r1: {rule: x}\n  services: {}\nentrypoint: {}\nentrypoints:\n"
       "  websecure: {tls: {enable: true}}\ntls: {certProviders: {}}\n",
       "c.yaml:3:10: warning: http.routers.r1: the key \"rule\" is not read; did you mean "
       "\"rules\"?\n"
       "c.yaml:4:3: warning: http.services: the section defines no service\n"
       "c.yaml:5:1: warning: the key \"entrypoint\" is not read; did you mean \"entryPoints\"?\n"
       "c.yaml:7:21: warning: entryPoints.websecure.tls: the key \"enable\" is not read; did you "
       "mean \"enabled\"?\n"
       "c.yaml:8:7: warning: tls.certProviders: the section defines no certificate provider\n",
       0},
      {"a key indented too far", withRouters("    r1: {rules: x}\n  tls: {certProviders: {}}\n"),
       "c.yaml:4:3: warning: http: the key \"tls\" is not read; it is read one level up, at column "
       "1: check its indentation\n",
       0},
      {"a key not indented far enough, and the router that names what it left empty",
       "http:\n  routers:\n    r1: {entryPoint: websecure}\n  services: {app1: u}\n"
       "entrypoints:\n  websecure:\n  tls:\n    enabled: true\n"
       "tls: {certProviders: {d: {cert: c, key: k}}}\n",
       "c.yaml:3:22: warning: http.routers.r1.entryPoint: no entry point \"websecure\" is "
       "defined; the entry point at 6:3 holds nothing, so it is left out\n"
       "c.yaml:7:3: warning: entryPoints: \"tls\" is read as an entry point, but it looks like the "
       "key \"tls\" of the entry point \"websecure\" above it, not indented far enough: at column "
       "5, it is read as that entry point's \"tls\"\n",
       0},
      {"a key inside an entry point that is read inside its tls",
       "http:\n  routers: {}\n  services: {}\nentrypoints:\n  web:\n    enabled: true\n"
       "tls: {certProviders: {}}\n",
       "c.yaml:2:3: warning: http.routers: the section defines no router\n"
       "c.yaml:3:3: warning: http.services: the section defines no service\n"
       "c.yaml:6:5: warning: entryPoints.web: the key \"enabled\" is not read; it is read inside "
       "\"tls\": check its indentation\n"
       "c.yaml:7:7: warning: tls.certProviders: the section defines no certificate provider\n",
       0},
      {"dotted router, entry point and provider names; the provider then lacks cert and key",
       "http:\n  routers:\n    static.v1: {rules: x}\n  services: {}\nentrypoints:\n"
       "  web.v2: {tls: {enabled: true}}\ntls:\n  certProviders:\n    a.b: {cert: c, key: k}\n",
       "c.yaml:3:5: warning: http.routers: the router name \"static.v1\" holds \".\", so it is "
       "read as the router \"static\" holding the key \"v1\"; names must not contain \".\"\n"
       "c.yaml:4:3: warning: http.services: the section defines no service\n"
       "c.yaml:6:3: warning: entryPoints: the entry point name \"web.v2\" holds \".\", so it is "
       "read as the entry point \"web\" holding the key \"v2\"; names must not contain \".\"\n"
       "c.yaml:9:5: error: tls.certProviders.a.key: expected the key as text, found nothing; a "
       "certificate provider needs both cert and key\n"
       "c.yaml:9:5: error: tls.certProviders.a.cert: expected the certificate as text, found "
       "nothing; a certificate provider needs both cert and key\n"
       "c.yaml:9:5: warning: tls.certProviders: the certificate provider name \"a.b\" holds "
       "\".\", so it is read as the certificate provider \"a\" holding the key \"b\"; names must "
       "not contain \".\"\n",
       1},
      {"two names that fold to one",
       withRouters("    API: {rules: first}\n    api: {rules: second}\n"),
       "c.yaml:4:5: warning: the key \"api\" folds to \"api\", as the key at 3:5 does; only that "
       "first one is read\n",
       0},
      {"values written as mappings that hold no value",
       "http:\n  routers:\n    r1: {service: {}, rules: {a: ~}}\n  services: {}\n"
       "entrypoints: {web: {tls: {enabled: {}}, address: x}}\ntls: {certProviders: {}}\n",
       "c.yaml:2:3: warning: http.routers: the section defines no router\n"
       "c.yaml:3:19: warning: http.routers.r1.service: a mapping that holds no value is read as "
       "if the key were left out; write the value itself\n"
       "c.yaml:3:30: warning: http.routers.r1.rules: a mapping that holds no value is read as if "
       "the key were left out; write the value itself\n"
       "c.yaml:4:3: warning: http.services: the section defines no service\n"
       "c.yaml:5:36: warning: entryPoints.web.tls.enabled: a mapping that holds no value is read "
       "as if the key were left out; write the value itself\n"
       "c.yaml:5:41: warning: entryPoints.web: the key \"address\" is not read\n"
       "c.yaml:6:7: warning: tls.certProviders: the section defines no certificate provider\n",
       0},
      {"a router naming nothing defined",
       withRouters("    r1: {service: app2, entryPoint: websecure}\n    r2: {service: nothing}\n"),
       "c.yaml:3:19: warning: http.routers.r1.service: no service \"app2\" is defined; did you "
       "mean \"app1\"?\n"
       "c.yaml:3:37: warning: http.routers.r1.entryPoint: no entry point \"websecure\" is "
       "defined\n"
       "c.yaml:4:19: warning: http.routers.r2.service: no service \"nothing\" is defined\n",
       0},
      {"a plain rule before a comment, a quoted one, one with a tag, and a whole URL before one",
       "http:\n  routers:\n    r1:\n      rules: Path(`/a`) # || Path(`/b`)\n"
       "    r2:\n      rules: 'Path(`/a`)' # a comment of its own\n"
       "    r3:\n      rules: !!str Path(`/a`)\n        && Host(`h`)  # x\n"
       "  services:\n    app1: http://127.0.0.1:3001 #3002\n"
       "entrypoints: {web: {tls: {enabled: false}}}\ntls: {certProviders: {d: {cert: c, key: "
       "k}}}\n",
       "c.yaml:4:14: warning: http.routers.r1.rules: the text ends before \" #\", which begins a "
       "comment; write the value in quotes if the rest belongs to it\n"
       "c.yaml:8:14: warning: http.routers.r3.rules: the text ends before \" #\", which begins a "
       "comment; write the value in quotes if the rest belongs to it\n",
       0},
      {"a service value before a comment that is no whole URL",
       "http:\n  routers: {r1: {service: app1}}\n  services:\n    app1: http:// #x\n"
       "    app2: 127.0.0.1:3001 # local\n"
       "entrypoints: {web: {tls: {enabled: false}}}\ntls: {certProviders: {d: {cert: c, key: "
       "k}}}\n",
       "c.yaml:4:11: warning: http.services.app1: the text ends before \" #\", which begins a "
       "comment; write the value in quotes if the rest belongs to it\n"
       "c.yaml:5:11: warning: http.services.app2: the text ends before \" #\", which begins a "
       "comment; write the value in quotes if the rest belongs to it\n",
       0},
      {"a plain rule before a comment, on lines that end in CR LF and in CR alone",
       "http:\r\n  routers:\r\n    r1:\r\n      rules: Path(`/a`) # x\r\n    r2:\r"
       "      rules: Path(`/b`) # y\r    r3: {rules: 'Path(`/c`)' # z\r\n}\n" +
           std::string(kRest),
       "c.yaml:4:14: warning: http.routers.r1.rules: the text ends before \" #\", which begins a "
       "comment; write the value in quotes if the rest belongs to it\n"
       "c.yaml:6:14: warning: http.routers.r2.rules: the text ends before \" #\", which begins a "
       "comment; write the value in quotes if the rest belongs to it\n",
       0},
      {"a file of nothing but blanks and comments", "\n  # nothing yet\n\n",
       "c.yaml: error: the file is empty: it defines no entry points, routers, services or "
       "certificate providers\n",
       1},
      {"required sections present but empty",
       "http:\n  routers: {r1: ~}\n  services: {}\nentrypoints: {web: {}}\ntls:\n"
       "  certProviders: {}\n",
       "c.yaml:2:3: warning: http.routers: the section defines no router\n"
       "c.yaml:3:3: warning: http.services: the section defines no service\n"
       "c.yaml:4:1: warning: entryPoints: the section defines no entry point\n"
       "c.yaml:6:3: warning: tls.certProviders: the section defines no certificate provider\n",
       0},
      {"a section that a top-level key with dots takes the place of",
       "http.routers: {r1: {rules: x}}\n" + withRouters("    r2: {rules: y}\n"),
       "c.yaml:3:3: warning: http.routers: this section is not read: the key at 1:1 is used "
       "instead\n",
       0},
      {"errors of every entry and a missing section, with the warnings between them",
       "http:\n  routers:\n    r1: {rules: 42, servce: a}\n    r2: [x]\n  services:\n"
       "    app.v1: x\n    app2: 3001\nentrypoints:\n  web: {tls: {enabled: yes}}\n",
       "c.yaml: error: tls.certProviders: expected a mapping from certificate provider names to "
       "providers, found nothing; write {} for none\n"
       "c.yaml:3:17: error: http.routers.r1.rules: expected text, found an integer; write the "
       "value in quotes\n"
       "c.yaml:3:21: warning: http.routers.r1: the key \"servce\" is not read; did you mean "
       "\"service\"?\n"
       "c.yaml:4:9: error: http.routers.r2: expected a router mapping with entryPoint, service "
       "and rules, found a list\n"
       "c.yaml:6:5: error: http.services: the service name \"app.v1\" holds \".\", so it is read "
       "as the service \"app\" holding the key \"v1\"; names must not contain \".\"\n"
       "c.yaml:7:11: error: http.services.app2: expected the service's URL as text, found an "
       "integer; write the value in quotes\n"
       "c.yaml:9:24: error: entryPoints.web.tls.enabled: expected true or false, found text "
       "\"yes\"; write true or false without quotes\n",
       1},
      {"a provider without cert", withRouters("    r1: {rules: x}\n") + "    other: {key: k}\n",
       "c.yaml:11:5: error: tls.certProviders.other.cert: expected the certificate as text, found "
       "nothing; a certificate provider needs both cert and key\n",
       1},
      {"a file that does not parse has that one error",
       "http:\n  routers: {r1: {rules: 42}}\n  services: [\n",
       "c.yaml:3:13: error: a flow sequence opened at 3:13 is never closed\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = CheckFile(c.yaml);
    EXPECT_EQ(run.Stderr, c.err);
    EXPECT_EQ(run.Status, c.status);
  }
}

// The mistakes an operator makes in the shipped configuration with one edit, each named as its
// cause where it is made: (the edit, lines on standard error, status).
TEST_F(GatewayCheckTest, NamesTheCauseOfAMistakeWhereItIsMade) {
  std::ifstream shippedFile(SHIPPED_CONFIG);
  const std::string shipped{std::istreambuf_iterator<char>(shippedFile), {}};
  struct Case {
    std::string name;
    std::string from;
    std::string to;
    std::string err;
    int status;
  };
  const std::string services =
      "  services:\n    app1: \"http://127.0.0.1:3001\"\n    app2: \"http://127.0.0.1:3002\"\n";
  const std::string providers =
      "  certProviders:\n    default:\n      cert: certs/server.crt\n      key: certs/server.key\n";
  const Case cases[] = {
      {"services indented under routers", services,
       "    services:\n      app1: \"http://127.0.0.1:3001\"\n      app2: "
       "\"http://127.0.0.1:3002\"\n",
       "c.yaml:9:1: error: http.services: expected a mapping from service names to URLs, found "
       "nothing; write {} for none\n"
       "c.yaml:27:5: warning: http.routers: \"services\" is read as a router, but it looks like "
       "the "
       "key \"services\" of \"http\", indented too far: at column 3, in line with \"routers\", it "
       "is read as meant\n",
       1},
      {"an entry point's tls one level out", "  web:\n    tls:\n      enabled: false\n",
       "  web:\n  tls:\n    enabled: false\n",
       "c.yaml:14:19: warning: http.routers.api.entryPoint: no entry point \"web\" is defined; "
       "the entry point at 34:3 holds nothing, so it is left out\n"
       "c.yaml:22:19: warning: http.routers.static.entryPoint: no entry point \"web\" is defined; "
       "the entry point at 34:3 holds nothing, so it is left out\n"
       "c.yaml:35:3: warning: entryPoints: \"tls\" is read as an entry point, but it looks like "
       "the key \"tls\" of the entry point \"web\" above it, not indented far enough: at column 5, "
       "it is read as that entry point's \"tls\"\n",
       0},
      {"a router's rules one level out", "      rules: \"Host(`api", "    rules: \"Host(`api",
       "c.yaml:16:5: warning: http.routers: \"rules\" is read as a router, but it looks like the "
       "key \"rules\" of the router \"api\" above it, not indented far enough: at column 7, it is "
       "read as that router's \"rules\"\n"
       "c.yaml:16:12: error: http.routers.rules: expected a router mapping with entryPoint, "
       "service and rules, found text \"Host(`api.example.com`) && PathPrefix(`/v1`) || "
       "PathPrefix(`/api`)\"\n",
       1},
      {"services not indented", "  services:\n", "services:\n",
       "c.yaml:9:1: error: http.services: expected a mapping from service names to URLs, found "
       "nothing; write {} for none\n"
       "c.yaml:27:1: warning: the key \"services\" is not read; it is read inside \"http\", at "
       "column 3: check its indentation\n",
       1},
      {"the top-level tls indented into the entry points",
       "tls:\n  certProviders:", "  tls:\n  certProviders:",
       "c.yaml: error: tls.certProviders: expected a mapping from certificate provider names to "
       "providers, found nothing; write {} for none\n"
       "c.yaml:43:3: warning: entryPoints: \"tls\" is read as an entry point, but it looks like "
       "the top-level key \"tls\", indented too far: at column 1, in line with \"entryPoints\", "
       "it is read as meant\n"
       "c.yaml:44:3: warning: entryPoints: \"certProviders\" is read as an entry point, but it "
       "looks like the key \"certProviders\" of \"tls\": check its indentation\n",
       1},
      {"a router not indented far enough", "    static:\n", "  static:\n",
       "c.yaml:21:3: warning: http: the key \"static\" is not read; it looks like a router, not "
       "indented far enough: at column 5, among the routers, it is read as one\n",
       0},
      {"a service not indented far enough", "    app2: \"http", "  app2: \"http",
       "c.yaml:19:16: warning: http.routers.admin.service: no service \"app2\" is defined; did "
       "you mean \"app1\"?\n"
       "c.yaml:23:16: warning: http.routers.static.service: no service \"app2\" is defined; did "
       "you mean \"app1\"?\n"
       "c.yaml:29:3: warning: http: the key \"app2\" is not read; it looks like a service, not "
       "indented far enough: at column 5, among the services, it is read as one\n",
       0},
      {"certProviders not indented", "  certProviders:", "certProviders:",
       "c.yaml:43:1: error: tls.certProviders: expected a mapping from certificate provider names "
       "to providers, found nothing; write {} for none\n"
       "c.yaml:44:1: warning: the key \"certProviders\" is not read; it is read inside \"tls\", "
       "at column 3: check its indentation\n",
       1},
      {"a provider's name indented as far as its keys", "    default:", "      default:",
       "c.yaml:46:7: warning: tls.certProviders: \"cert\" is read as a certificate provider, but "
       "it looks like the key \"cert\" of the certificate provider \"default\" above it, not "
       "indented far enough: at column 9, it is read as that certificate provider's \"cert\"\n"
       "c.yaml:46:13: error: tls.certProviders.cert: expected a certificate provider mapping with "
       "cert and key, found text \"certs/server.crt\"\n"
       "c.yaml:47:7: warning: tls.certProviders: \"key\" is read as a certificate provider, but "
       "it looks like the key \"key\" of the certificate provider \"default\" above it, not "
       "indented far enough: at column 9, it is read as that certificate provider's \"key\"\n"
       "c.yaml:47:12: error: tls.certProviders.key: expected a certificate provider mapping with "
       "cert and key, found text \"certs/server.key\"\n",
       1},
      {"a URL without its opening quote", "app1: \"http", "app1: http",
       "c.yaml:28:32: warning: http.services.app1: the text ends in a double quote that closes "
       "none, so the quote is part of the text; write one at its start too, or remove it\n",
       0},
      {"a provider's key misspelt", "      cert: certs", "      cer: certs",
       "c.yaml:46:7: error: tls.certProviders.default.cert: expected the certificate as text, "
       "found nothing; the key here is not read: did you mean \"cert\"?\n",
       1},
      {"services written with nothing after it", services, "  services:\n",
       "c.yaml:27:3: error: http.services: expected a mapping from service names to URLs, found "
       "nothing; write {} for none\n",
       1},
      {"certProviders left out", providers, "",
       "c.yaml:43:1: error: tls.certProviders: expected a mapping from certificate provider names "
       "to providers, found nothing; write {} for none\n",
       1},
      {"certProviders misspelt", "  certProviders:", "  certProvider:",
       "c.yaml:44:3: error: tls.certProviders: expected a mapping from certificate provider names "
       "to providers, found nothing; the key here is not read: did you mean \"certProviders\"?\n",
       1},
      {"a service name with a dot, named as written", "    app2: \"http", "    App2.v2: \"http",
       "c.yaml:29:5: error: http.services: the service name \"app2.v2\" holds \".\", so it is read "
       "as the service \"app2\" holding the key \"v2\"; names must not contain \".\"\n",
       1},
      {"a key named as written, not as folded", "      service: app1\n", "      SERVCE: app1\n",
       "c.yaml:15:7: warning: http.routers.api: the key \"SERVCE\" is not read; did you mean "
       "\"service\"?\n",
       0},
      {"a \"#\" glued to a name", "service: app1\n", "service: app1# main\n",
       "c.yaml:15:16: warning: http.routers.api.service: no service \"app1# main\" is defined; a "
       "\"#\" begins a comment only after a blank, so \"# main\" is part of the name: write a "
       "space before the \"#\" if it begins a comment\n",
       0},
      {"a backtick never closed in a rule", "PathPrefix(`/v1`)", "PathPrefix(`/v1)",
       "c.yaml:16:78: warning: http.routers.api.rules: the rule has an odd number of \"`\": the "
       "text that the last one opens is never closed\n",
       0},
      {"a parenthesis never closed in a rule", "PathPrefix(`/v1`)", "PathPrefix(`/v1`",
       "c.yaml:16:52: warning: http.routers.api.rules: the rule has a \"(\" that is never closed\n",
       0},
      {"a parenthesis closing none in a rule", "(Path(`/login`)", "Path(`/login`)",
       "c.yaml:20:80: warning: http.routers.admin.rules: the rule has a \")\" that closes no "
       "\"(\"\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t at = shipped.find(c.from);
    ASSERT_NE(at, std::string::npos);
    const auto run = CheckFile(std::string(shipped).replace(at, c.from.size(), c.to));
    EXPECT_EQ(run.Stderr, c.err);
    EXPECT_EQ(run.Status, c.status);
  }
}

// The reader's faults named at their cause, and the text past the first document, which the
// gateway does not read: (file, lines on standard error, status). Most files are the shipped
// configuration with one edit.
TEST_F(GatewayCheckTest, NamesTheCauseOfAReadingFaultAndWarnsOfASecondDocument) {
  std::ifstream shippedFile(SHIPPED_CONFIG);
  const std::string shipped{std::istreambuf_iterator<char>(shippedFile), {}};
  const auto edited = [&shipped](const std::string& from, const std::string& to) {
    const std::size_t at = shipped.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? std::string()
                                   : std::string(shipped).replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string yaml;
    std::string err;
    int status;
  };
  const std::string model = withRouters("    r1: {entryPoint: web, service: app1}\n");
  const std::string secondDocument =
      "warning: a second document starts here; the gateway reads only the first, so the rest of "
      "the file is not read\n";
  const Case cases[] = {
      {"a quoted rule without its closing quote",
       edited("Path(`/dashboard`))\"", "Path(`/dashboard`))"),
       "c.yaml:20:14: error: the double-quoted text opened at 20:14 is not closed on its line: it "
       "runs on to the quote at 24:14, and what follows that quote does not parse; close the text "
       "on its line\n",
       1},
      {"a single-quoted rule without its closing quote",
       withRouters("    r1:\n      rules: 'Path(`/a`)\n    r2:\n      rules: 'Path(`/b`)'\n"),
       "c.yaml:4:14: error: the single-quoted text opened at 4:14 is not closed on its line: it "
       "runs on to the quote at 6:14, and what follows that quote does not parse; close the text "
       "on its line\n",
       1},
      {"a quoted rule over two lines", withRouters("    r1:\n      rules: 'Path(`/a`)\n\n  x'\n"),
       "", 0},
      {"a byte-order mark at the start of a line",
       "# routing\n\xEF\xBB\xBF" + withRouters("    r1: {rules: x}\n"),
       "c.yaml:2:1: error: a byte-order mark at the start of a line inside the document, which "
       "this reader would take for a column of indentation; remove it\n",
       1},
      {"a key written twice", edited("      rules: \"Host(`api", "      service: \"Host(`api"),
       "c.yaml:16:7: error: key \"service\" repeated in one mapping; it is first at 15:7\n", 1},
      {"a key indented deeper than the key above it",
       edited("      service: app1", "        service: app1"),
       "c.yaml:15:9: error: this line is indented deeper than the key \"entryPoint\" at 14:7, so "
       "it reads as more of that key's value and its \":\" is not allowed; indent it to column 7 "
       "to make it a key of the same mapping\n",
       1},
      {"a key without its colon", edited("  routers:\n", "  routers\n"),
       "c.yaml:12:3: error: \"routers\" has no \":\" after it, so the lines after it read as more "
       "of the same text, up to the \":\" at 13:8; write \"routers:\"\n",
       1},
      {"the first key indented", edited("http:\n", "  http:\n"),
       "c.yaml:33:1: error: this line is indented to column 1, but the top-level mapping, which "
       "starts at 9:3, has its keys at column 3; the keys of the top level must stand in one "
       "column\n",
       1},
      {"a key indented under one whose value is on its line",
       edited("    app2: \"http", "      app2: \"http"),
       "c.yaml:29:7: error: this line is indented deeper than the keys of the mapping that starts "
       "at 28:5, but the key on the line above it has its value on that same line, so nothing can "
       "be nested under it; indent it to column 5\n",
       1},
      {"a key indented between two mappings", edited("      service: app1", "     service: app1"),
       "c.yaml:15:6: error: this line is indented to column 6, in line with no mapping: the keys "
       "of the mapping that starts at 13:5 stand at column 5, and those of the one at 14:7, which "
       "ends above this line, at column 7; indent it to one of the two\n",
       1},
      {"a key indented too far, and the one after it ending it",
       edited("      cert: certs/server.crt", "        cert: certs/server.crt"),
       "c.yaml:47:7: error: this line is indented to column 7, in line with no mapping: the keys "
       "of the mapping that starts at 45:5 stand at column 5, and those of the one at 46:9, which "
       "ends above this line, at column 9; indent it to one of the two\n",
       1},
      {"a second document", shipped + "\n---\nhttp:\n  routers:\n    extra: {rules: x}\n",
       "c.yaml:49:1: " + secondDocument, 0},
      {"a second document, among the warnings in their order",
       withRouters("    r1: {servce: x}\n") + "--- # more\nb: 1\n",
       "c.yaml:3:10: warning: http.routers.r1: the key \"servce\" is not read; did you mean "
       "\"service\"?\n"
       "c.yaml:11:1: " +
           secondDocument,
       0},
      {"what follows an explicit end, which need not parse",
       model + "... # the end\n# more\n---\n[\n", "c.yaml:13:1: " + secondDocument, 0},
      {"a marker with nothing after it", shipped + "---\n# nothing more\n\n", "", 0},
      {"an explicit end with nothing after it", model + "...\n...\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = CheckFile(c.yaml);
    EXPECT_EQ(run.Stderr, c.err);
    EXPECT_EQ(run.Status, c.status);
  }
}

// Every format of the problems: (arguments, file text, lines on standard error, status). The
// status is the same in every format; json parts the hint from what is wrong, and both escape
// what their readers would take for structure.
TEST_F(GatewayCheckTest, WritesTheProblemsInTheFormatAskedFor) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string yaml;
    std::string err;
    int status;
  };
  const std::string typo = withRouters("    r1: {servce: x}\n");
  const std::string typoText =
      "c.yaml:3:10: warning: http.routers.r1: the key \"servce\" is not read; did you mean "
      "\"service\"?\n";
  // An error with a hint, a warning without one, and a quoted name holding "; ", "%", ":" and ",".
  const std::string mixed =
      "http:\n  routers:\n    r1: {rules: 1, entryPoint: \"a; b%c:d,e\"}\n  services: {}\n"
      "entrypoints: {web: {}}\ntls: {certProviders: {}}\n";
  const Case cases[] = {
      {"text is the default", {"c.yaml"}, typo, typoText, 0},
      {"text when asked, the last format given winning",
       {"--format=json", "--format", "text", "c.yaml"},
       typo,
       typoText,
       0},
      {"json: one object a line",
       {"--format=json", "c.yaml"},
       typo,
       R"({"file": "c.yaml", "line": 3, "column": 10, "severity": "warning", )"
       R"("message": "http.routers.r1: the key \"servce\" is not read", )"
       R"("hint": "did you mean \"service\"?"})"
       "\n",
       0},
      {"json: errors and warnings, with and without a hint",
       {"--format=json", "c.yaml"},
       mixed,
       R"({"file": "c.yaml", "line": 3, "column": 17, "severity": "error", )"
       R"("message": "http.routers.r1.rules: expected text, found an integer", )"
       R"("hint": "write the value in quotes"})"
       "\n"
       R"({"file": "c.yaml", "line": 3, "column": 32, "severity": "warning", )"
       R"("message": "http.routers.r1.entryPoint: no entry point \"a; b%c:d,e\" is defined", )"
       R"("hint": null})"
       "\n"
       R"({"file": "c.yaml", "line": 4, "column": 3, "severity": "warning", )"
       R"("message": "http.services: the section defines no service", "hint": null})"
       "\n"
       R"({"file": "c.yaml", "line": 5, "column": 1, "severity": "warning", )"
       R"("message": "entryPoints: the section defines no entry point", "hint": null})"
       "\n"
       R"({"file": "c.yaml", "line": 6, "column": 7, "severity": "warning", )"
       R"("message": "tls.certProviders: the section defines no certificate provider", )"
       R"("hint": null})"
       "\n",
       1},
      {"github: a workflow command each, escaped",
       {"--format=github", "c.yaml"},
       mixed,
       "::error file=c.yaml,line=3,col=17::http.routers.r1.rules: expected text, found an "
       "integer; write the value in quotes\n"
       "::warning file=c.yaml,line=3,col=32::http.routers.r1.entryPoint: no entry point "
       "\"a; b%25c:d,e\" is defined\n"
       "::warning file=c.yaml,line=4,col=3::http.services: the section defines no service\n"
       "::warning file=c.yaml,line=5,col=1::entryPoints: the section defines no entry point\n"
       "::warning file=c.yaml,line=6,col=7::tls.certProviders: the section defines no "
       "certificate provider\n",
       1},
      {"a parse error, as json",
       {"--format=json", "c.yaml"},
       "a: [\n",
       R"({"file": "c.yaml", "line": 1, "column": 4, "severity": "error", )"
       R"("message": "a flow sequence opened at 1:4 is never closed", "hint": null})"
       "\n",
       1},
      {"a file that cannot be read, as json: no file, no place",
       {"--format=json", "missing.yaml"},
       "",
       R"({"file": null, "line": null, "column": null, "severity": "error", )"
       R"("message": "open missing.yaml: No such file or directory", "hint": null})"
       "\n",
       1},
      {"a file that cannot be read, as github",
       {"--format=github", "missing.yaml"},
       "",
       "::error::open missing.yaml: No such file or directory\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_.WriteFile("c.yaml", c.yaml);
    const auto run = Check(c.arguments);
    EXPECT_EQ(run.Stderr, c.err);
    EXPECT_EQ(run.Status, c.status);
  }
}

// A file name holding ":" or "," is escaped where github reads properties; "%" and a line break
// are escaped everywhere.
TEST_F(GatewayCheckTest, EscapesTheFileNameOfAWorkflowCommand) {
  temp_.WriteFile("a:b,c%d\ne.yaml", withRouters("    r1: {servce: x}\n"));
  const auto run = Check({"--format=github", "a:b,c%d\ne.yaml"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Stderr,
            "::warning file=a%3Ab%2Cc%25d%0Ae.yaml,line=3,col=10::http.routers.r1: the key "
            "\"servce\" is not read; did you mean \"service\"?\n");
}

TEST_F(GatewayCheckTest, AFileThatDoesNotParseShowsNoModel) {
  const auto run = CheckFile("a: [\n");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Stdout, "");
}

TEST_F(GatewayCheckTest, WithoutAFileChecksWhatTheGatewayWouldRead) {
  // config.json comes first in the look-up, and is read as YAML.
  temp_.WriteFile("assets/config/config.yaml", "not: [read\n");
  temp_.WriteFile("assets/config/config.json", withRouters("    r1: {servce: x}\n"));
  const auto run = Check({});
  EXPECT_EQ(run.Status, 0);
  EXPECT_THAT(run.Stdout, StartsWith("ROUTER  ENTRY POINT  SERVICE  RULES\nr1 "));
  const std::string directory = temp_.Path() + "/assets/config/";
  EXPECT_EQ(run.Stderr, directory +
                            "config.yaml: warning: this file is not read: the gateway reads \"" +
                            directory +
                            "config.json\", which it tries before this one; remove whichever of "
                            "the two is not meant to be read\n" +
                            directory +
                            "config.json:3:10: warning: http.routers.r1: the key "
                            "\"servce\" is not read; did you mean \"service\"?\n");
}

// -C DIR reads as the gateway started in DIR would, wherever gateway-check runs: without FILE the
// look-up below DIR, with a relative FILE the file in DIR; a relative DIR given again is found
// from the one before.
TEST_F(GatewayCheckTest, WithADirectoryReadsWhatTheGatewayWouldReadThere) {
  temp_.WriteFile("etc/gateway/assets/config/config.yaml", withRouters("    r1: {servce: x}\n"));
  temp_.WriteFile("etc/gateway/other.yaml", withRouters("    r2: {rules: x}\n"));
  const std::string lookedUp = temp_.Path() + "/etc/gateway/assets/config/config.yaml";
  const std::string warning =
      ":3:10: warning: http.routers.r1: the key \"servce\" is not read; did you mean "
      "\"service\"?\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string firstRouter;
    std::string err;
  };
  const Case cases[] = {
      {{"-C", "etc/gateway"}, "r1", lookedUp + warning},
      {{"--directory=" + temp_.Path() + "/etc/gateway"}, "r1", lookedUp + warning},
      {{"-Cetc", "--directory", "gateway"}, "r1", lookedUp + warning},
      {{"-C", "etc/gateway", "assets/config/config.yaml"},
       "r1",
       "assets/config/config.yaml" + warning},
      {{"-C", "etc/gateway", "other.yaml"}, "r2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto run = Check(c.arguments);
    EXPECT_EQ(run.Status, 0);
    EXPECT_THAT(run.Stdout,
                StartsWith("ROUTER  ENTRY POINT  SERVICE  RULES\n" + c.firstRouter + " "));
    EXPECT_EQ(run.Stderr, c.err);
  }
}

// Files of the gateway's look-up that it would not read: (files present, arguments, lines on
// standard error, status). Each such file is named, in the look-up order, as is FILE when it is one
// of them; a directory is no candidate, and a link to the file read is that file. The status is
// the file's own.
TEST_F(GatewayCheckTest, NamesTheFilesOfTheLookupThatAreNotRead) {
  struct Case {
    std::string name;
    // Below the test's directory, each a file without problems; "/" ends a directory, "->"
    // makes a link.
    std::vector<std::string> files;
    std::vector<std::string> arguments;
    std::string err;
    int status;
    // A file among files that is written not to parse instead.
    std::string unparsed = {};
  };
  const std::string in = temp_.Path() + "/assets/config/";
  const std::string etc = temp_.Path() + "/etc/gateway/assets/config/";
  // notRead is the warning on file, passed over for chosen.
  const auto notRead = [](const std::string& file, const std::string& chosen) {
    return file + ": warning: this file is not read: the gateway reads \"" + chosen +
           "\", which it tries before this one; remove whichever of the two is not meant to be "
           "read\n";
  };
  const Case cases[] = {
      {"a leftover config.json is read instead of config.yaml",
       {"assets/config/config.yaml", "assets/config/config.json"},
       {},
       notRead(in + "config.yaml", in + "config.json"),
       0},
      {"config.yml is passed over for config.yaml",
       {"assets/config/config.yml", "assets/config/config.yaml"},
       {},
       notRead(in + "config.yml", in + "config.yaml"),
       0},
      {"each one not read, in the look-up order, the bare name last",
       {"assets/config/config", "assets/config/config.ini", "assets/config/config.yml",
        "assets/config/config.toml"},
       {},
       notRead(in + "config.yml", in + "config.toml") +
           notRead(in + "config.ini", in + "config.toml") +
           notRead(in + "config", in + "config.toml"),
       0},
      {"a directory named config.json is passed over without a word",
       {"assets/config/config.json/", "assets/config/config.yaml"},
       {},
       "",
       0},
      {"a link to the file read is that file",
       {"assets/config/config.yaml", "assets/config/config.yml->config.yaml"},
       {},
       "",
       0},
      {"the warning comes before the error of the file read, and the status is the file's",
       {"assets/config/config.json", "assets/config/config.yaml"},
       {},
       notRead(in + "config.yaml", in + "config.json") + in +
           "config.json:1:4: error: a flow sequence opened at 1:4 is never closed\n",
       1,
       "assets/config/config.json"},
      {"as json",
       {"assets/config/config.yml", "assets/config/config.yaml"},
       {"--format=json"},
       R"({"file": ")" + in +
           R"(config.yml", "line": null, "column": null, )"
           R"("severity": "warning", "message": "this file is not read: the gateway reads \")" +
           in +
           R"(config.yaml\", which it tries before this one", )"
           R"("hint": "remove whichever of the two is not meant to be read"})"
           "\n",
       0},
      {"as github",
       {"assets/config/config.yml", "assets/config/config.yaml"},
       {"--format=github"},
       "::warning file=" + in + "config.yml::this file is not read: the gateway reads \"" + in +
           "config.yaml\", which it tries before this one; remove whichever of the two is not "
           "meant to be read\n",
       0},
      {"FILE naming a file that is not read",
       {"assets/config/config.yml", "assets/config/config.yaml"},
       {"assets/config/config.yml"},
       notRead("assets/config/config.yml", in + "config.yaml"),
       0},
      {"FILE naming it by another path",
       {"assets/config/config.yml", "assets/config/config.yaml",
        "mine.yaml->assets/config/config.yml"},
       {"mine.yaml"},
       notRead("mine.yaml", in + "config.yaml"),
       0},
      {"FILE naming the file read",
       {"assets/config/config.yml", "assets/config/config.yaml"},
       {"assets/config/config.yaml"},
       notRead(in + "config.yml", in + "config.yaml"),
       0},
      {"FILE apart from the look-up",
       {"assets/config/config.yml", "assets/config/config.yaml", "other.yaml"},
       {"other.yaml"},
       "",
       0},
      {"-C: the look-up there",
       {"etc/gateway/assets/config/config.json", "etc/gateway/assets/config/config.yaml",
        "assets/config/config.yml"},
       {"-C", "etc/gateway"},
       notRead(etc + "config.yaml", etc + "config.json"),
       0},
      {"-C with FILE found from DIR",
       {"etc/gateway/assets/config/config.json", "etc/gateway/assets/config/config.yaml"},
       {"-C", "etc/gateway", "assets/config/config.yaml"},
       notRead("assets/config/config.yaml", etc + "config.json"),
       0},
  };
  const std::string yaml = withRouters("    r1: {entryPoint: web, service: app1, rules: x}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(temp_.Path())) {
      std::filesystem::remove_all(entry.path());
    }
    for (const std::string& file : c.files) {
      const std::string path = temp_.Path() + "/" + file;
      if (file.ends_with("/")) {
        std::filesystem::create_directories(path);
      } else if (const auto arrow = path.find("->"); arrow != std::string::npos) {
        std::filesystem::create_symlink(path.substr(arrow + 2), path.substr(0, arrow));
      } else {
        temp_.WriteFile(file, file == c.unparsed ? "a: [\n" : yaml);
      }
    }
    const auto run = Check(c.arguments);
    EXPECT_EQ(run.Stderr, c.err);
    EXPECT_EQ(run.Status, c.status);
  }
}

// A FIFO gives its content to one reader: the file that the look-up chooses is read once, not
// once to choose it and again to check it, which would wait for a second writer for ever.
TEST_F(GatewayCheckTest, WithoutAFileReadsTheChosenFileOnce) {
  const std::string fifo = temp_.Path() + "/assets/config/config.yaml";
  std::filesystem::create_directories(temp_.Path() + "/assets/config");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string yaml = withRouters("    r1: {entryPoint: web, service: app1, rules: x}\n");
  std::thread writer([&] {
    // Waits for the first reader.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, yaml.data(), yaml.size());
    ::close(fd);
  });
  // timeout only bounds a second read that no writer will ever answer.
  const auto run = testsupport::RunProgram("/usr/bin/timeout", {"10", PROGRAM_PATH}, temp_.Path());
  // Lets the writer go, should the program never have opened the file.
  ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
  EXPECT_EQ(run.Status, 0);
  EXPECT_THAT(run.Stdout, StartsWith("ROUTER  ENTRY POINT  SERVICE  RULES\nr1 "));
  EXPECT_EQ(run.Stderr, "");
}

TEST_F(GatewayCheckTest, AFileThatCannotBeFoundOrReadIsOneError) {
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const std::string notFound = R"(gateway-check: error: Config File "config" Not Found in "[)" +
                               temp_.Path() + "/assets/config]\"\n";
  const Case cases[] = {
      // Where the gateway would find nothing, the installed service's directory is named.
      {{},
       notFound + "gateway-check: note: the installed service's configuration is checked with "
                  "\"gateway-check -C /etc/gateway\"\n"},
      {{"-C", "."}, notFound},
      {{"missing.yaml"}, "gateway-check: error: open missing.yaml: No such file or directory\n"},
      {{"-C", "missing"}, "gateway-check: error: -C \"missing\": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const auto run = Check(c.arguments);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Stdout, "");
    EXPECT_EQ(run.Stderr, c.err);
  }
}

TEST_F(GatewayCheckTest, SaysWhyWhenTheOutputCannotBeWritten) {
  temp_.WriteFile("c.yaml", withRouters("    r1: {servce: x}\n"));
  const std::string full = "gateway-check: error: write standard output: No space left on device\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {{"c.yaml"},
       full + "c.yaml:3:10: warning: http.routers.r1: the key \"servce\" is not read; "
              "did you mean \"service\"?\n"},
      {{"--json", "c.yaml"},
       full + "c.yaml:3:10: warning: http.routers.r1: the key \"servce\" is "
              "not read; did you mean \"service\"?\n"},
      {{"--help"}, "gateway-check: write standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::vector<std::string> shell = {"-c", R"(exec "$0" "$@" >/dev/full)", PROGRAM_PATH};
    shell.insert(shell.end(), c.arguments.begin(), c.arguments.end());
    const auto run = testsupport::RunProgram("/bin/sh", shell, temp_.Path());
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Stderr, c.err);
  }
}

TEST_F(GatewayCheckTest, AnswersHelpAndVersionAndRefusesBadUsage) {
  const auto help = Check({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_THAT(
      help.Stdout,
      StartsWith("usage: gateway-check [--json] [--format FORMAT] [-C DIR] [--schema] [FILE]\n\n"
                 "Checks a "));
  EXPECT_THAT(help.Stdout, HasSubstr("  --json               print the model as JSON instead of "
                                     "columns\n  --format=FORMAT      write the problems as "));
  EXPECT_THAT(help.Stdout, HasSubstr("  -C, --directory=DIR  read as the gateway "
                                     "started in DIR would; FILE is found\n"));
  EXPECT_THAT(help.Stdout, HasSubstr("  --schema             print the JSON Schema of "
                                     "configuration files, for\n"));
  EXPECT_THAT(help.Stdout, HasSubstr("  0  the gateway would start with this file"));
  EXPECT_THAT(help.Stdout, HasSubstr("  1  the gateway would stop"));
  EXPECT_EQ(Check({"--version"}).Stdout, "gateway-check (gateway) " GATEWAY_VERSION "\n");
  for (const auto& [arguments, problem] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--bogus"}, "unknown option \"--bogus\""},
           {{"a", "b"}, "unexpected argument \"b\""},
           {{"--format=xml", "a"},
            "unknown FORMAT \"xml\" for --format; expected text, json or github"}}) {
    SCOPED_TRACE(problem);
    const auto run = Check(arguments);
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Stdout, "");
    EXPECT_THAT(run.Stderr, StartsWith("gateway-check: " + problem + "\nusage: gateway-check "));
  }
}

}  // namespace
