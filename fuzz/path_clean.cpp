// Feeds arbitrary request targets through the back end's target handling and checks what must
// hold for every one: a cleaned path is clean, the redirect's Location leads to the cleaned path
// with the same query, and a whole answer can always be built.
#include "http/path_clean.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/host_check.h"
#include "http/http_answer.h"
#include "http/mime_sniff.h"
#include "http/request_target.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  appkit::SniffContentType(target);

  appkit::AnswerScratch scratch;
  std::string answer;
  appkit::AppendAnswer({.method = "GET", .target = target, .hostFields = 1, .host = "h"},
                       "Sun, 06 Nov 1994 08:49:37 GMT", scratch, answer);
  require(answer.starts_with("HTTP/1.1 "));

  const std::optional<appkit::RequestTarget> parts = appkit::ParseRequestTarget(target);
  std::string decoded;
  if (!parts || !appkit::PercentDecode(parts->path, decoded)) return 0;

  std::string clean;
  appkit::CleanPath(decoded, clean);
  require(clean.starts_with("/"));
  require(clean.find("//") == std::string::npos);
  require(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  std::string again;
  appkit::CleanPath(clean, again);
  require(again == clean);

  // Following the redirect must land on the cleaned path, with nothing else changed.
  std::string location;
  appkit::BuildLocation(*parts, clean, location);
  const std::optional<appkit::RequestTarget> followed = appkit::ParseRequestTarget(location);
  require(followed.has_value());
  std::string followedPath;
  require(appkit::PercentDecode(followed->path, followedPath));
  require(followedPath == clean);
  require(followed->query == parts->query);
  require(followed->scheme == parts->scheme && followed->authority == parts->authority);
  return 0;
}
