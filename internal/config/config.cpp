#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "appkit/log.h"
#include "config/keys.h"
#include "config/nearest.h"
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
  if (const std::string_view* text = value->AsText()) return "text " + confsrc::Quote(*text);
  return std::string(confsrc::KindName(*value));
}

// A boolean, number or timestamp is text the file forgot to quote.
bool isUnquotedScalar(const confsrc::Value& value) {
  return !value.IsNull() && value.AsText() == nullptr && value.AsList() == nullptr &&
         value.AsMap() == nullptr;
}

bool isBefore(confsrc::Position a, confsrc::Position b) {
  return a.Line < b.Line || (a.Line == b.Line && a.Column < b.Column);
}

// placeOf is where a value stands. A mapping that the listing made to hold the parts of a dotted
// key has no place of its own; it stands where the first key inside it does.
confsrc::Position placeOf(const confsrc::Value& value) {
  if (value.At.Line != 0) return value.At;
  confsrc::Position first;
  if (const confsrc::SettingsMap* map = value.AsMap()) {
    for (const auto& [key, inner] : *map) {
      const confsrc::Position at = inner.KeyAt.Line != 0 ? inner.KeyAt : placeOf(inner);
      if (at.Line != 0 && (first.Line == 0 || isBefore(at, first))) first = at;
    }
  }
  return first;
}

// Faults reports the errors of one entry (or one section) and counts them, so that an entry
// with an error is left out of the model when the reporter lets the build go on.
class Faults {
 public:
  explicit Faults(const Reporter& report) : report_(report) {}

  // Add reports that the value at path is not what was expected; where is the place to name
  // when the value is absent.
  void Add(std::string_view path, std::string_view expected, const confsrc::Value* value,
           confsrc::Position where, std::string_view hint = {}) {
    ++count_;
    std::string text(path);
    text += ": expected ";
    text += expected;
    text += ", found ";
    text += found(value);
    if (!hint.empty()) {
      text += "; ";
      text += hint;
    }
    report_(Problem{Problem::Level::Error, value != nullptr ? placeOf(*value) : where,
                    std::move(text)});
  }

  // AddWords reports a fault told in words of its own, at a place.
  void AddWords(confsrc::Position at, std::string text) {
    ++count_;
    report_(Problem{Problem::Level::Error, at, std::move(text)});
  }

  bool Any() const { return count_ != 0; }

 private:
  const Reporter& report_;
  int count_ = 0;
};

const confsrc::Value* lookUp(const confsrc::SettingsMap& map, std::string_view key) {
  const auto* const it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// misspellingOf finds the key of the map that is a misspelling of key, other than the keys known
// there, or nullptr.
const confsrc::SettingsMap::value_type* misspellingOf(const confsrc::SettingsMap& map,
                                                      std::string_view key,
                                                      std::span<const Key> known) {
  for (const auto& entry : map) {
    const bool isKnown = std::any_of(known.begin(), known.end(), [&entry](const Key& other) {
      return other.Folded == entry.first;
    });
    if (!isKnown && IsCloseTo(entry.first, key)) return &entry;
  }
  return nullptr;
}

// misspeltHint is the hint of a problem placed at a misspelling of the key shown.
std::string misspeltHint(std::string_view shown) {
  return "the key here is not read: did you mean " + confsrc::Quote(shown) + "?";
}

// Absence is where a required section that the look-up does not find is pointed at, and the
// hint that mends it.
struct Absence {
  confsrc::Position At;
  std::string Hint;
};

// absenceOf finds, along the section's path in the tree as read, the key written with nothing
// after it ("services:" alone), else a key of the last mapping on the path that is a misspelling
// of the section's key ("certProvider" for "certProviders"), else the key of that mapping ("tls"
// without "certProviders"). No place when no key of the path is written.
Absence absenceOf(const confsrc::Config& source, const SectionName& section) {
  constexpr std::string_view kWriteEmpty = "write {} for none";
  const confsrc::SettingsMap* map = &source.Tree();
  // A top-level key with dots is looked up before the nested keys.
  if (const auto* dotted = map->find(section.Path); dotted != map->end()) {
    return {dotted->second.KeyAt, std::string(kWriteEmpty)};
  }
  confsrc::Position at;
  std::string_view path = section.Path;
  std::string_view shown = section.Shown;
  while (true) {
    const std::size_t dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    const std::string_view shownPart = shown.substr(0, shown.find('.'));
    const auto* entry = map->find(part);
    if (entry == map->end()) {
      if (const auto* misspelt = misspellingOf(*map, part, {})) {
        return {misspelt->second.KeyAt, misspeltHint(shownPart)};
      }
      return {at, std::string(kWriteEmpty)};
    }
    at = entry->second.KeyAt;
    map = entry->second.AsMap();
    if (map == nullptr || dot == std::string_view::npos) return {at, std::string(kWriteEmpty)};
    path.remove_prefix(dot + 1);
    shown.remove_prefix(shown.find('.') + 1);
  }
}

// requiredSection lists the settings of one of the four sections that every file must have; an
// empty mapping is a valid, empty section. Nothing when the section is missing or unfit.
std::optional<confsrc::SettingsTree> requiredSection(const confsrc::Config& source,
                                                     const SectionName& section,
                                                     const Reporter& report) {
  if (const auto loader = source.Section(section.Path)) return loader->Settings();
  if (const confsrc::Value* value = source.Find(section.Path)) {
    Faults(report).Add(section.Shown, section.Holds, value, {});
  } else {
    const Absence absence = absenceOf(source, section);
    Faults(report).Add(section.Shown, section.Holds, nullptr, absence.At, absence.Hint);
  }
  return std::nullopt;
}

// mappingOf returns the value's mapping, or reports that it expected what.
const confsrc::SettingsMap* mappingOf(Faults& faults, std::string_view path,
                                      const confsrc::Value& value, std::string_view what) {
  const confsrc::SettingsMap* map = value.AsMap();
  if (map == nullptr) faults.Add(path, what, &value, {});
  return map;
}

// textOf returns the value's text, or reports that it expected what and returns empty text.
std::string textOf(Faults& faults, std::string_view path, const confsrc::Value& value,
                   std::string_view what = "text") {
  if (const std::string_view* text = value.AsText()) return std::string(*text);
  faults.Add(path, what, &value, {}, isUnquotedScalar(value) ? "write the value in quotes" : "");
  return {};
}

// optionalText returns the text under key, or empty text when the key is absent.
std::string optionalText(Faults& faults, std::string_view path, const confsrc::SettingsMap& map,
                         std::string_view key, std::string_view shownKey) {
  const confsrc::Value* value = lookUp(map, key);
  return value == nullptr ? std::string() : textOf(faults, join(path, shownKey), *value);
}

// providerText returns the text under key, which every certificate provider (standing at where)
// must have.
std::string providerText(Faults& faults, std::string_view path, const confsrc::SettingsMap& map,
                         confsrc::Position where, std::string_view key, std::string_view what) {
  const std::string keyPath = join(path, key);
  const confsrc::Value* value = lookUp(map, key);
  if (value == nullptr) {
    // A misspelling of the key ("cer") is where the mending goes.
    if (const auto* misspelt = misspellingOf(map, key, layoutOf(Place::CertProvider).Keys)) {
      faults.Add(keyPath, what, nullptr, misspelt->second.KeyAt, misspeltHint(key));
      return {};
    }
    faults.Add(keyPath, what, nullptr, where, "a certificate provider needs both cert and key");
    return {};
  }
  return textOf(faults, keyPath, *value, what);
}

// tlsEnabled returns an entry point's TLS switch, false unless tls.enabled says true.
bool tlsEnabled(Faults& faults, std::string_view path, const confsrc::SettingsMap& entryPoint) {
  const confsrc::Value* tls = lookUp(entryPoint, "tls");
  if (tls == nullptr) return false;
  const std::string tlsPath = join(path, "tls");
  const confsrc::SettingsMap* tlsMap =
      mappingOf(faults, tlsPath, *tls, "a mapping holding enabled");
  if (tlsMap == nullptr) return false;
  const confsrc::Value* enabled = lookUp(*tlsMap, "enabled");
  if (enabled == nullptr) return false;
  if (const bool* on = enabled->AsBool()) return *on;
  faults.Add(join(tlsPath, "enabled"), "true or false", enabled, {},
             "write true or false without quotes");
  return false;
}

// buildSection makes one map of the model from a required section, with the record that build
// makes of each entry from the entry's faults, its name, its dotted path (for messages) and its
// value. An
// entry with a fault is left out. The map is only handed back whole, so a build stopped by its
// reporter leaves the model's map as it was.
template <typename Map, typename Build>
Map buildSection(const confsrc::Config& source, const SectionName& section, const Reporter& report,
                 const Build& build) {
  Map map;
  const std::optional<confsrc::SettingsTree> entries = requiredSection(source, section, report);
  if (!entries) return map;
  for (const auto& [name, value] : *entries) {
    Faults faults(report);
    auto record = build(faults, name, join(section.Shown, name), value);
    if (!faults.Any()) map.emplace(name, std::move(record));
  }
  return map;
}

}  // namespace

std::string DottedName(std::string_view kind, std::string_view name) {
  const std::size_t dot = name.find('.');
  const std::string kindText(kind);
  return "the " + kindText + " name " + confsrc::Quote(name) +
         " holds \".\", so it is read as the " + kindText + " " +
         confsrc::Quote(name.substr(0, dot)) + " holding the key " +
         confsrc::Quote(name.substr(dot + 1)) + "; names must not contain \".\"";
}

bool operator==(const EntryPoint& a, const EntryPoint& b) {
  const bool sameTLS = a.TLS == nullptr || b.TLS == nullptr ? a.TLS == b.TLS : *a.TLS == *b.TLS;
  return a.Address == b.Address && sameTLS;
}

std::string Location(std::string_view file, confsrc::Position at) {
  std::string location(file);
  if (at.Line != 0) {
    location += ':' + std::to_string(at.Line) + ':' + std::to_string(at.Column);
  }
  return location;
}

Reporter StopAtFirst(std::string file) {
  return [file = std::move(file)](const Problem& problem) {
    std::string message = file.empty() ? "" : Location(file, problem.At) + ": ";
    message += "Config error at ";
    message += problem.Text;
    throw Error(message);
  };
}

void Config::InitRouters(const confsrc::Config& source) {
  InitRouters(source, StopAtFirst(source.ChosenFile()));
}
void Config::InitServices(const confsrc::Config& source) {
  InitServices(source, StopAtFirst(source.ChosenFile()));
}
void Config::InitEntryPoints(const confsrc::Config& source) {
  InitEntryPoints(source, StopAtFirst(source.ChosenFile()));
}
void Config::InitTLS(const confsrc::Config& source) {
  InitTLS(source, StopAtFirst(source.ChosenFile()));
}

void Config::InitRouters(const confsrc::Config& source, const Reporter& report) {
  HTTP.Routers = buildSection<config::Routers>(
      source, routersSection, report,
      [](Faults& faults, std::string_view, const std::string& path, const confsrc::Value& value) {
        const confsrc::SettingsMap* router =
            mappingOf(faults, path, value, "a router mapping with entryPoint, service and rules");
        if (router == nullptr) return Router{};
        return Router{
            .EntryPoint = optionalText(faults, path, *router, "entrypoint", "entryPoint"),
            .Service = optionalText(faults, path, *router, "service", "service"),
            .Rules = optionalText(faults, path, *router, "rules", "rules"),
        };
      });
}

void Config::InitServices(const confsrc::Config& source, const Reporter& report) {
  // The section as written, whose names are not yet split at dots.
  const confsrc::Value* written = source.Find(servicesSection.Path);
  const confsrc::SettingsMap* writtenNames = written != nullptr ? written->AsMap() : nullptr;
  HTTP.Services = buildSection<config::Services>(
      source, servicesSection, report,
      [writtenNames](Faults& faults, std::string_view name, const std::string& path,
                     const confsrc::Value& value) {
        if (value.AsMap() == nullptr) {
          return Service{.URL = textOf(faults, path, value, "the service's URL as text")};
        }
        // The source splits names at dots, so "app2.v2" arrives as "app2" holding "v2": each such
        // name is reported as written, where it stands.
        bool dotted = false;
        if (writtenNames != nullptr) {
          for (const auto& [writtenName, writtenValue] : *writtenNames) {
            if (writtenName.size() > name.size() && writtenName.starts_with(name) &&
                writtenName[name.size()] == '.') {
              faults.AddWords(writtenValue.KeyAt, std::string(servicesSection.Shown) + ": " +
                                                      DottedName("service", writtenName));
              dotted = true;
            }
          }
        }
        if (!dotted) {
          faults.Add(path, "the service's URL as text", &value, {},
                     "write the URL right after the service name");
        }
        return Service{};
      });
}

void Config::InitEntryPoints(const confsrc::Config& source, const Reporter& report) {
  EntryPoints = buildSection<config::EntryPoints>(
      source, entryPointsSection, report,
      [](Faults& faults, std::string_view, const std::string& path, const confsrc::Value& value) {
        EntryPoint built;
        if (const confsrc::SettingsMap* entryPoint =
                mappingOf(faults, path, value, "an entry point mapping")) {
          built.TLS->Enabled = tlsEnabled(faults, path, *entryPoint);
        }
        return built;
      });
}

void Config::InitTLS(const confsrc::Config& source, const Reporter& report) {
  TLS.CertProviders = buildSection<config::CertProviders>(
      source, certProvidersSection, report,
      [](Faults& faults, std::string_view, const std::string& path, const confsrc::Value& value) {
        const confsrc::SettingsMap* provider =
            mappingOf(faults, path, value, "a certificate provider mapping with cert and key");
        if (provider == nullptr) return CertProvider{};
        // A provider whose mapping the listing made (a dotted name) stands where its keys do.
        const confsrc::Position where = value.KeyAt.Line != 0 ? value.KeyAt : placeOf(value);
        return CertProvider{
            .Key = providerText(faults, path, *provider, where, "key", "the key as text"),
            .Cert = providerText(faults, path, *provider, where, "cert", "the certificate as text"),
        };
      });
}

std::unique_ptr<confsrc::Config> NewSource() {
  return confsrc::NewConfig("config", "yaml", "./assets/config");
}

Config Build(const confsrc::Config& source, const Reporter& report) {
  Config model;
  model.InitRouters(source, report);
  model.InitServices(source, report);
  model.InitEntryPoints(source, report);
  model.InitTLS(source, report);
  return model;
}

Config Init() {
  const auto source = NewSource();
  if (const auto error = source->Load()) throw Error(error->Message);
  // A model too large for the memory left is refused as a tree too large is, rather than ending
  // the process with the failure unhandled.
  try {
    return Build(*source, StopAtFirst(source->ChosenFile()));
  } catch (const std::bad_alloc&) {
    throw Error("read " + source->ChosenFile() + ": " + std::strerror(ENOMEM));
  }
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
