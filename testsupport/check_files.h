#pragma once

#include <string>
#include <string_view>

// Configuration files for the tests of the programs that check them.
namespace testsupport {

// kAfterRouters is the rest of a file without problems after its routers: one service, one entry
// point and one provider, so that routers may name them.
inline constexpr std::string_view kAfterRouters =
    "  services:\n"
    "    app1: 'http://127.0.0.1:3001'\n"
    "entrypoints:\n"
    "  web: {tls: {enabled: true}}\n"
    "tls:\n"
    "  certProviders:\n"
    "    default: {cert: c.crt, key: c.key}\n";

// WithRouters is a file whose routers section holds the lines given, then kAfterRouters; the
// routers' lines start on line 3.
inline std::string WithRouters(const std::string& routers) {
  return "http:\n  routers:\n" + routers + std::string(kAfterRouters);
}

}  // namespace testsupport
