/*
 * Describes the shape of the configuration file as constant tables. layoutOf turns a Place into
 * its Layout, and a Layout leads on to further places: through Keys where the key names are fixed,
 * or through Each where the user chooses the names. One path down is Top, HTTP by the key http,
 * Routers by routers, Router for each entry, and Leaf by rules. The descriptive texts stand in the
 * same tables, so a changed key and its description are edited together.
 */
#include "config/keys.h"

namespace config {
namespace {

// The first text of a Key is the lower-case form, matching how the source folds names, and the
// second is the documented spelling, as in "entrypoints" and "entryPoints".
constexpr std::array topKeys = {
    Key{"http", "http", Place::HTTP},
    Key{"entrypoints", "entryPoints", Place::EntryPoints},
    Key{"tls", "tls", Place::TLS},
    // A top-level key with dots is used in place of the section it names.
    Key{"http.routers", "http.routers", Place::Routers},
    Key{"http.services", "http.services", Place::Services},
    Key{"tls.certproviders", "tls.certProviders", Place::CertProviders},
};
// The element type and the length are deduced from the entries, so adding a key needs no count to
// be updated. These two lead to the same places as the dotted top-level keys above.
constexpr std::array httpKeys = {Key{"routers", "routers", Place::Routers},
                                 Key{"services", "services", Place::Services}};
constexpr std::array routerKeys = {
    Key{"entrypoint", "entryPoint", Place::Leaf, Scalar::Text, false,
        "The name of the entry point that the router listens on, as text; empty when left out."},
    Key{"service", "service", Place::Leaf, Scalar::Text, false,
        "The name of the service that the router sends to, as text; empty when left out."},
    Key{"rules", "rules", Place::Leaf, Scalar::Text, false,
        "The router's rule as text, such as 'Host(`a.example.com`) && PathPrefix(`/v1`)', cut "
        "at each \"&&\" and \"||\"; empty when left out. Write it in quotes."}};
// address is not listed, in line with the model, which never fills an entry point's Address. This
// tls leads to EntryPointTLS, while the top-level key of the same name leads to TLS.
constexpr std::array entryPointKeys = {Key{"tls", "tls", Place::EntryPointTLS}};
constexpr std::array entryPointTLSKeys = {
    Key{"enabled", "enabled", Place::Leaf, Scalar::Boolean, false,
        "Turns TLS on for the entry point: true or false, without quotes; false when left "
        "out."}};
constexpr std::array tlsKeys = {Key{"certproviders", "certProviders", Place::CertProviders}};
// The true flag sets these two apart from the other leaves, which hold false: those may be left
// out, but a provider that has only one of cert and key is an error.
constexpr std::array certProviderKeys = {
    Key{"cert", "cert", Place::Leaf, Scalar::Text, true, "The certificate, as text."},
    Key{"key", "key", Place::Leaf, Scalar::Text, true, "The private key, as text."}};

}  // namespace

// The switch names its places without a default label, so compilers that check enum switches can
// warn when a new Place has no case. The designated initialisers must keep the order in which
// Layout declares its members. The key arrays live as long as the program, so a Layout that merely
// views one stays valid after the call.
Layout layoutOf(Place place) {
  switch (place) {
    case Place::Top:
      return {.Keys = topKeys,
              .About =
                  "The gateway's routing configuration: routers and services under http, "
                  "entryPoints, and certificate providers under tls. Each of the sections "
                  "http.routers, http.services, entryPoints and tls.certProviders is "
                  "required; write {} for one that defines nothing."};
    case Place::HTTP:
      return {.Keys = httpKeys,
              .Name = "http",
              .About = "The HTTP routing: routers and services, both required."};
    case Place::Routers:
      return {.Entry = "router",
              .Each = Place::Router,
              .Name = "routers",
              .About =
                  "Required: the routers, by name. Names are used in lower case and must "
                  "not contain \".\"; write {} for none."};
    case Place::Router:
      // SplitsDots is set for the mappings at or below a named entry: Router, EntryPoint,
      // EntryPointTLS and CertProvider. Top, HTTP, TLS and the maps of names leave it at its
      // default.
      return {.Keys = routerKeys,
              .SplitsDots = true,
              .Name = "router",
              .About =
                  "A router joins an entry point, a service and a rule; every key is "
                  "optional text."};
    case Place::Services:
      // Each is not set because a service is a plain text and not a mapping with keys of its own.
      // EachAbout describes that text instead.
      return {.Entry = "service",
              .Name = "services",
              .About =
                  "Required: the services, by name, each the URL of its back end. Names "
                  "are used in lower case and must not contain \".\"; write {} for none.",
              .EachAbout = "The URL of the service's back end, as text kept exactly as written."};
    case Place::EntryPoints:
      return {.Entry = "entry point",
              .Each = Place::EntryPoint,
              .Name = "entryPoints",
              .About =
                  "Required: the entry points where traffic comes in, by name. Names are "
                  "used in lower case and must not contain \".\"; write {} for none."};
    case Place::EntryPoint:
      return {.Keys = entryPointKeys,
              .SplitsDots = true,
              .Name = "entryPoint",
              .About = "An entry point, where traffic comes in; written as {}, it is left out."};
    case Place::EntryPointTLS:
      return {.Keys = entryPointTLSKeys,
              .SplitsDots = true,
              .Name = "entryPointTLS",
              .About = "The entry point's TLS settings; TLS is off when this is left out."};
    case Place::TLS:
      return {.Keys = tlsKeys,
              .Name = "tls",
              .About = "The TLS certificate providers (not the tls of an entry point)."};
    case Place::CertProviders:
      return {.Entry = "certificate provider",
              .Each = Place::CertProvider,
              .Name = "certProviders",
              .About =
                  "Required: the certificate providers, by name. Names are used in lower "
                  "case and must not contain \".\"; write {} for none."};
    case Place::CertProvider:
      return {.Keys = certProviderKeys,
              .SplitsDots = true,
              .Name = "certProvider",
              .About =
                  "A certificate provider names a TLS certificate and its key; it needs "
                  "both cert and key."};
    case Place::Leaf:
      // A leaf holds a single value, so it has nothing further to lay out and gets the empty
      // Layout below.
      break;
  }
  return {};
}

}  // namespace config
