#include "config/config.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "appkit/log.h"
#include "confsrc/quote.h"

namespace config {

namespace {

// One required section of the file: the path the source looks up, the same path as the
// documentation spells it for messages, and what the section is meant to hold.
struct SectionName {
  std::string_view Path;
  std::string_view Shown;
  std::string_view Holds;
};

constexpr SectionName routersSection{"http.routers", "http.routers",
                                     "a mapping from router names to routers"};
constexpr SectionName servicesSection{"http.services", "http.services",
                                      "a mapping from service names to URLs"};
constexpr SectionName entryPointsSection{"entrypoints", "entryPoints",
                                         "a mapping from entry point names to entry points"};
constexpr SectionName certProvidersSection{
    "tls.certproviders", "tls.certProviders",
    "a mapping from certificate provider names to providers"};

std::string join(std::string_view path, std::string_view key) {
  std::string joined(path);
  joined += '.';
  joined += key;
  return joined;
}

// found describes a value for a message; nullptr stands for a key that is absent or has no
// value, which the source does not tell apart.
std::string found(const confsrc::Value* value) {
  if (value == nullptr) return "nothing";
  if (const std::string* text = value->AsText()) return "text " + confsrc::Quote(*text);
  return std::string(confsrc::KindName(*value));
}

// A boolean, number or timestamp is text the file forgot to quote.
bool isUnquotedScalar(const confsrc::Value& value) {
  return !value.IsNull() && value.AsText() == nullptr && value.AsList() == nullptr &&
         value.AsMap() == nullptr;
}

[[noreturn]] void fail(std::string_view path, std::string_view expected,
                       const confsrc::Value* value, std::string_view hint = {}) {
  std::string message = "Config error at ";
  message += path;
  message += ": expected ";
  message += expected;
  message += ", found ";
  message += found(value);
  if (!hint.empty()) {
    message += "; ";
    message += hint;
  }
  throw Error(message);
}

const confsrc::Value* lookUp(const confsrc::SettingsMap& map, std::string_view key) {
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

// valueAt walks a settings map along a lower-case dotted path; nullptr when a part is missing.
const confsrc::Value* valueAt(const confsrc::SettingsMap& root, std::string_view path) {
  const confsrc::SettingsMap* map = &root;
  while (true) {
    const std::size_t dot = path.find('.');
    const confsrc::Value* value = lookUp(*map, path.substr(0, dot));
    if (value == nullptr || dot == std::string_view::npos) return value;
    map = value->AsMap();
    if (map == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

// requiredSection lists the settings of one of the four sections that every file must have; an
// empty mapping is a valid, empty section.
confsrc::SettingsMap requiredSection(const confsrc::Config& source, const SectionName& section) {
  if (const auto loader = source.Section(section.Path)) return loader->Settings();
  // Settings splits dotted keys the way the section lookup resolves them, so walking the whole
  // tree finds what stands where the section should be.
  const confsrc::SettingsMap root = source.Settings();
  const confsrc::Value* value = valueAt(root, section.Path);
  fail(section.Shown, section.Holds, value, value == nullptr ? "write {} for none" : "");
}

// mappingOf returns the value's mapping, or fails saying it expected what.
const confsrc::SettingsMap& mappingOf(std::string_view path, const confsrc::Value& value,
                                      std::string_view what) {
  const confsrc::SettingsMap* map = value.AsMap();
  if (map == nullptr) fail(path, what, &value);
  return *map;
}

// textOf returns the value's text, or fails saying it expected what.
std::string textOf(std::string_view path, const confsrc::Value& value,
                   std::string_view what = "text") {
  if (const std::string* text = value.AsText()) return *text;
  fail(path, what, &value, isUnquotedScalar(value) ? "write the value in quotes" : "");
}

// optionalText returns the text under key, or empty text when the key is absent.
std::string optionalText(std::string_view path, const confsrc::SettingsMap& map,
                         std::string_view key, std::string_view shownKey) {
  const confsrc::Value* value = lookUp(map, key);
  return value == nullptr ? std::string() : textOf(join(path, shownKey), *value);
}

// providerText returns the text under key, which every certificate provider must have.
std::string providerText(std::string_view path, const confsrc::SettingsMap& map,
                         std::string_view key, std::string_view what) {
  const std::string keyPath = join(path, key);
  const confsrc::Value* value = lookUp(map, key);
  if (value == nullptr)
    fail(keyPath, what, nullptr, "a certificate provider needs both cert and key");
  return textOf(keyPath, *value, what);
}

// tlsEnabled returns an entry point's TLS switch, false unless tls.enabled says true.
bool tlsEnabled(std::string_view path, const confsrc::SettingsMap& entryPoint) {
  const confsrc::Value* tls = lookUp(entryPoint, "tls");
  if (tls == nullptr) return false;
  const std::string tlsPath = join(path, "tls");
  const confsrc::SettingsMap& tlsMap = mappingOf(tlsPath, *tls, "a mapping holding enabled");
  const confsrc::Value* enabled = lookUp(tlsMap, "enabled");
  if (enabled == nullptr) return false;
  if (const bool* on = enabled->AsBool()) return *on;
  fail(join(tlsPath, "enabled"), "true or false", enabled, "write true or false without quotes");
}

// buildSection makes one map of the model from a required section, with the record that build
// makes of each entry from its dotted path (for messages) and its value. The map is only handed
// back whole, so a failed build leaves the model's map as it was.
template <typename Map, typename Build>
Map buildSection(const confsrc::Config& source, const SectionName& section, const Build& build) {
  Map map;
  for (const auto& [name, value] : requiredSection(source, section)) {
    map.emplace(name, build(join(section.Shown, name), value));
  }
  return map;
}

}  // namespace

bool operator==(const EntryPoint& a, const EntryPoint& b) {
  const bool sameTLS = a.TLS == nullptr || b.TLS == nullptr ? a.TLS == b.TLS : *a.TLS == *b.TLS;
  return a.Address == b.Address && sameTLS;
}

void Config::InitRouters(const confsrc::Config& source) {
  HTTP.Routers = buildSection<config::Routers>(
      source, routersSection, [](const std::string& path, const confsrc::Value& value) {
        const confsrc::SettingsMap& router =
            mappingOf(path, value, "a router mapping with entryPoint, service and rules");
        return Router{
            .EntryPoint = optionalText(path, router, "entrypoint", "entryPoint"),
            .Service = optionalText(path, router, "service", "service"),
            .Rules = optionalText(path, router, "rules", "rules"),
        };
      });
}

void Config::InitServices(const confsrc::Config& source) {
  HTTP.Services = buildSection<config::Services>(
      source, servicesSection, [](const std::string& path, const confsrc::Value& value) {
        if (value.AsMap() != nullptr) {
          // A dotted service name also arrives as a mapping, since the source splits keys on
          // dots.
          fail(path, "the service's URL as text", &value,
               "write the URL right after the service name, which must not contain \".\"");
        }
        return Service{.URL = textOf(path, value, "the service's URL as text")};
      });
}

void Config::InitEntryPoints(const confsrc::Config& source) {
  EntryPoints = buildSection<config::EntryPoints>(
      source, entryPointsSection, [](const std::string& path, const confsrc::Value& value) {
        const confsrc::SettingsMap& entryPoint = mappingOf(path, value, "an entry point mapping");
        EntryPoint built;
        built.TLS->Enabled = tlsEnabled(path, entryPoint);
        return built;
      });
}

void Config::InitTLS(const confsrc::Config& source) {
  TLS.CertProviders = buildSection<config::CertProviders>(
      source, certProvidersSection, [](const std::string& path, const confsrc::Value& value) {
        const confsrc::SettingsMap& provider =
            mappingOf(path, value, "a certificate provider mapping with cert and key");
        return CertProvider{
            .Key = providerText(path, provider, "key", "the key as text"),
            .Cert = providerText(path, provider, "cert", "the certificate as text"),
        };
      });
}

Config Init() {
  const auto source = confsrc::NewConfig("config", "yaml", "./assets/config");
  if (const auto error = source->Load()) throw Error(error->Message);
  Config model;
  model.InitRouters(*source);
  model.InitServices(*source);
  model.InitEntryPoints(*source);
  model.InitTLS(*source);
  return model;
}

constinit const Config* AppConfig = nullptr;

void InitAppConfig() {
  try {
    static const Config appConfig = Init();
    AppConfig = &appConfig;
  } catch (const Error& error) {
    appkit::LogLine(error.what());
    std::_Exit(1);
  }
}

}  // namespace config
