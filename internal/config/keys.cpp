#include "config/keys.h"

namespace config {
namespace {

constexpr std::array topKeys = {
    Key{"http", "http", Place::HTTP},
    Key{"entrypoints", "entryPoints", Place::EntryPoints},
    Key{"tls", "tls", Place::TLS},
    // A top-level key with dots is used in place of the section it names.
    Key{"http.routers", "http.routers", Place::Routers},
    Key{"http.services", "http.services", Place::Services},
    Key{"tls.certproviders", "tls.certProviders", Place::CertProviders},
};
constexpr std::array httpKeys = {Key{"routers", "routers", Place::Routers},
                                 Key{"services", "services", Place::Services}};
constexpr std::array routerKeys = {Key{"entrypoint", "entryPoint", Place::Leaf},
                                   Key{"service", "service", Place::Leaf},
                                   Key{"rules", "rules", Place::Leaf}};
constexpr std::array entryPointKeys = {Key{"tls", "tls", Place::EntryPointTLS}};
constexpr std::array entryPointTLSKeys = {Key{"enabled", "enabled", Place::Leaf}};
constexpr std::array tlsKeys = {Key{"certproviders", "certProviders", Place::CertProviders}};
constexpr std::array certProviderKeys = {Key{"cert", "cert", Place::Leaf},
                                         Key{"key", "key", Place::Leaf}};

}  // namespace

Layout layoutOf(Place place) {
  switch (place) {
    case Place::Top:
      return {.Keys = topKeys};
    case Place::HTTP:
      return {.Keys = httpKeys};
    case Place::Routers:
      return {.Entry = "router", .Each = Place::Router};
    case Place::Router:
      return {.Keys = routerKeys, .SplitsDots = true};
    case Place::Services:
      return {.Entry = "service"};
    case Place::EntryPoints:
      return {.Entry = "entry point", .Each = Place::EntryPoint};
    case Place::EntryPoint:
      return {.Keys = entryPointKeys, .SplitsDots = true};
    case Place::EntryPointTLS:
      return {.Keys = entryPointTLSKeys, .SplitsDots = true};
    case Place::TLS:
      return {.Keys = tlsKeys};
    case Place::CertProviders:
      return {.Entry = "certificate provider", .Each = Place::CertProvider};
    case Place::CertProvider:
      return {.Keys = certProviderKeys, .SplitsDots = true};
    case Place::Leaf:
      break;
  }
  return {};
}

}  // namespace config
