#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "confsrc/config.h"

namespace config {

// forEach calls fn(key, value) once for every entry of any map, in the map's order; it has no
// result and no early stop.
template <typename Map, typename Fn>
void forEach(const Map& map, const Fn& fn) {
  for (const auto& [key, value] : map) fn(key, value);
}

// NamedMap maps names (lower case, as the configuration source folds them) to records of type T.
// Its walking order is unspecified.
template <typename T>
struct NamedMap : std::unordered_map<std::string, T> {
  using std::unordered_map<std::string, T>::unordered_map;

  // ForEach calls fn once for every record, with its name, in the map's order.
  void ForEach(const std::function<void(const std::string&, const T&)>& fn) const {
    forEach(*this, fn);
  }
};

// Router joins an entry point, a service and a rule text. Neither name is checked against the
// other maps; a field the file leaves out is empty.
struct Router {
  std::string EntryPoint;
  std::string Service;
  std::string Rules;

  friend bool operator==(const Router&, const Router&) = default;
};

// Service is one back end, reached at URL; the text is kept as written.
struct Service {
  std::string URL;

  friend bool operator==(const Service&, const Service&) = default;
};

// EntryPointTLS is an entry point's TLS switch; false unless the file turns it on.
struct EntryPointTLS {
  bool Enabled = false;

  friend bool operator==(const EntryPointTLS&, const EntryPointTLS&) = default;
};

// EntryPoint is one place where traffic comes in. No key of the file fills Address, so it is
// always empty. TLS is owned by the entry point and present from construction.
struct EntryPoint {
  std::string Address;
  std::unique_ptr<EntryPointTLS> TLS = std::make_unique<EntryPointTLS>();

  // Two entry points are equal when their addresses and their TLS records are.
  friend bool operator==(const EntryPoint& a, const EntryPoint& b);
};

// Routers, Services and EntryPoints map router, service and entry point names to their records.
using Routers = NamedMap<Router>;
using Services = NamedMap<Service>;
using EntryPoints = NamedMap<EntryPoint>;

// CertProvider names a TLS key and certificate; both are kept without being interpreted.
struct CertProvider {
  std::string Key;
  std::string Cert;

  friend bool operator==(const CertProvider&, const CertProvider&) = default;
};

// CertProviders maps provider names to certificate providers.
using CertProviders = std::unordered_map<std::string, CertProvider>;

// HTTP holds the routing part of the model.
struct HTTP {
  config::Routers Routers;
  config::Services Services;

  friend bool operator==(const HTTP&, const HTTP&) = default;
};

// TLS holds the certificate providers.
struct TLS {
  config::CertProviders CertProviders;

  friend bool operator==(const TLS&, const TLS&) = default;
};

// Error is an unusable configuration. what() is the one message a user sees: the configuration
// source's own text when the file could not be found, read or parsed, and otherwise where the
// fault stands (FILE:LINE:COLUMN, or only FILE for a section that is missing) with the dotted key
// path of the fault, what was expected there and what was found, e.g.
//   /srv/gw/assets/config/config.yaml:4:14: Config error at http.routers.r1.rules: expected
//   text, found an integer; write the value in quotes
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Problem is one fault of a configuration file: an error stops the gateway, a warning does not.
struct Problem {
  enum class Level { Error, Warning };
  Level Severity = Level::Error;
  // Where the fault stands in the file; 0:0 where it has no place of its own (a missing section).
  confsrc::Position At;
  // The dotted key path as the documentation spells it, what is wrong and, after "; ", a hint:
  // "http.routers.r1.rules: expected text, found an integer; write the value in quotes".
  std::string Text;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// Reporter receives each problem as it is found. A reporter that throws stops the build there;
// one that returns lets the build go on, leaving the entry at fault out of the model.
using Reporter = std::function<void(Problem)>;

// DottedName tells that the name of an entry of a kind ("router") holds ".", and how the source
// reads it: as the entry named by the text before the first dot, holding the key after it.
std::string DottedName(std::string_view kind, std::string_view name);

// Location writes where a problem stands as "FILE:LINE:COLUMN", or "FILE" when it has no place.
std::string Location(std::string_view file, confsrc::Position at);

// StopAtFirst is the gateway's reporter: it throws the Error "LOCATION: Config error at TEXT"
// for the first problem, with file as the location's file (no location when file is empty).
Reporter StopAtFirst(std::string file);

// Config is the routing configuration model: routers, services, entry points and certificate
// providers, each kept under its name in lower case. A model owns all its records; building one
// from the same file twice gives two models that compare equal.
struct Config {
  config::HTTP HTTP;
  config::TLS TLS;
  config::EntryPoints EntryPoints;

  // Each builder replaces one map by a new one made from one section of a loaded source:
  // "http.routers", "http.services", "entrypoints" and "tls.certProviders". Entries that the
  // source leaves out (null, or holding only nulls and empty mappings) are not in the map; keys
  // the model does not read are ignored. Reports an error when the section is missing, written
  // with no value or not a mapping, when an entry or a value has the wrong type, or when a
  // provider lacks cert or key; an entry with an error is left out of the map. Without a
  // reporter, the first error is thrown as an Error located in the source's chosen file.
  void InitRouters(const confsrc::Config& source);
  void InitServices(const confsrc::Config& source);
  void InitEntryPoints(const confsrc::Config& source);
  void InitTLS(const confsrc::Config& source);
  void InitRouters(const confsrc::Config& source, const Reporter& report);
  void InitServices(const confsrc::Config& source, const Reporter& report);
  void InitEntryPoints(const confsrc::Config& source, const Reporter& report);
  void InitTLS(const confsrc::Config& source, const Reporter& report);

  friend bool operator==(const Config&, const Config&) = default;
};

// NewSource makes the configuration source that Init reads: the file "config" in
// ./assets/config below the working directory, always read as YAML. It is not loaded yet.
std::unique_ptr<confsrc::Config> NewSource();

// Build makes a model from a loaded source with the four builders, in the order routers,
// services, entry points, certificate providers, reporting every error to report.
Config Build(const confsrc::Config& source, const Reporter& report);

// Init builds a fresh model from the file of NewSource. Throws Error when the file cannot be
// loaded (with the configuration source's message), at the first problem of the configuration,
// or when the model does not fit in the memory left ("read FILE: Cannot allocate memory").
Config Init();

// AppConfig is the process-wide model, built once during process start by InitAppConfig and
// never changed; nullptr before that.
extern const Config* AppConfig;

// InitAppConfig builds AppConfig with Init. On an unusable configuration it logs the Error's
// message as one line and ends the process at once with exit status 1. Meant to run once, from
// the ordered initialiser that starts the process; later calls change nothing.
void InitAppConfig();

}  // namespace config
