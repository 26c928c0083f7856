#include "http/http_answer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "http/host_check.h"
#include "http/mime_sniff.h"
#include "http/path_clean.h"
#include "http/request_target.h"

namespace appkit {
namespace {

struct Route {
  std::string_view path;
  std::string_view suffix;
};

// Tried in this order; a route matches only its exact path.
constexpr Route kRoutes[] = {
    {"/", "/ OK"},
    {"/test1", "/test1 OK"},
    {"/test2", "/test2 OK"},
};

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kNotFoundBody = "404 page not found\n";

// The parts of an answer that differ between answers; AppendHead writes them in a fixed order.
struct AnswerHead {
  std::string_view statusLine{};
  std::string_view contentType{};
  std::size_t contentLength = 0;
  std::string_view location{};
  bool noSniff = false;
};

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

void appendHead(std::string& out, const AnswerHead& head, std::string_view date, int version,
                bool keepAlive) {
  out.append(head.statusLine);
  appendHeader(out, "Date", date);
  if (!head.contentType.empty()) appendHeader(out, "Content-Type", head.contentType);
  if (head.noSniff) appendHeader(out, "X-Content-Type-Options", "nosniff");
  if (!head.location.empty()) appendHeader(out, "Location", head.location);
  char length[24];
  const auto written = std::to_chars(length, length + sizeof length, head.contentLength);
  appendHeader(out, "Content-Length", std::string_view(length, written.ptr - length));
  // An HTTP/1.0 client expects a close unless told otherwise, but says so to no proxy between, and
  // a client that pools its connections learns of the close only from this field.
  if (!keepAlive) out.append("Connection: close\r\n");
  if (version < 11 && keepAlive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
}

// The Content-Type of host + suffix + "\n", found from its first bytes without building it.
std::string_view sniffRouteBody(std::string_view host, std::string_view suffix) {
  if (host.size() >= kSniffLength) return SniffContentType(host);
  char body[kSniffLength];
  host.copy(body, host.size());
  const std::size_t suffixBytes = suffix.copy(body + host.size(), kSniffLength - host.size());
  std::size_t size = host.size() + suffixBytes;
  if (size < kSniffLength) body[size++] = '\n';
  return SniffContentType(std::string_view(body, size));
}

void appendNotFound(std::string& out, std::string_view date, int version, bool keepAlive,
                    bool withBody) {
  appendHead(out,
             {.statusLine = "HTTP/1.1 404 Not Found\r\n",
              .contentType = kTextPlain,
              .contentLength = kNotFoundBody.size(),
              .noSniff = true},
             date, version, keepAlive);
  if (withBody) out.append(kNotFoundBody);
}

const Route* findRoute(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

bool AppendAnswer(const RequestHead& request, std::string_view date, AnswerScratch& scratch,
                  std::string& out) {
  // An HTTP/1.1 request names the host of an http URI, which is never empty.
  const bool missingHost =
      request.version >= 11 && (request.hostFields == 0 || request.host.empty());
  if (missingHost || request.hostFields > 1 || !IsValidHost(request.host)) {
    AppendRefusal(RefusedHead::kMalformed, request.method, date, out);
    return false;
  }
  const std::optional<RequestTarget> target = ParseRequestTarget(request.target);
  // A proxy client's CONNECT names only the authority of the tunnel it wants ("example.com:443"):
  // a well-formed request, but this server makes no tunnels and the target has no path to route.
  if (!target && request.method == "CONNECT" && !request.target.empty() &&
      IsValidHost(request.target)) {
    appendNotFound(out, date, request.version, request.keepAlive, true);
    return request.keepAlive;
  }
  // An absolute-form target must name its host: "http:///test1" and "http://:80/test1" name none.
  const bool hostlessURI =
      target && !target->scheme.empty() && (target->host.empty() || target->host.front() == ':');
  if (!target || hostlessURI || !IsValidHost(target->host) ||
      !PercentDecode(target->path, scratch.decodedPath)) {
    AppendRefusal(RefusedHead::kMalformed, request.method, date, out);
    return false;
  }
  const bool withBody = request.method != "HEAD";
  const int version = request.version;
  const bool keepAlive = request.keepAlive;

  if (request.target == "*") {
    // Only OPTIONS asks about the server as a whole; no other method has a resource here.
    if (request.method != "OPTIONS") {
      AppendRefusal(RefusedHead::kMalformed, request.method, date, out);
      return false;
    }
    appendHead(out, {.statusLine = "HTTP/1.1 200 OK\r\n"}, date, version, keepAlive);
    return keepAlive;
  }

  CleanPath(scratch.decodedPath, scratch.cleanPath);
  if (scratch.cleanPath != scratch.decodedPath) {
    BuildLocation(*target, scratch.cleanPath, scratch.location);
    appendHead(out,
               {.statusLine = "HTTP/1.1 301 Moved Permanently\r\n", .location = scratch.location},
               date, version, keepAlive);
    return keepAlive;
  }

  const Route* route = findRoute(scratch.decodedPath);
  if (route == nullptr) {
    appendNotFound(out, date, version, keepAlive, withBody);
    return keepAlive;
  }

  const std::string_view host = target->host.empty() ? request.host : target->host;
  appendHead(out,
             {.statusLine = "HTTP/1.1 200 OK\r\n",
              .contentType = sniffRouteBody(host, route->suffix),
              .contentLength = host.size() + route->suffix.size() + 1},
             date, version, keepAlive);
  if (withBody) out.append(host).append(route->suffix).push_back('\n');
  return keepAlive;
}

void AppendRefusal(RefusedHead refusal, std::string_view method, std::string_view date,
                   std::string& out) {
  struct Refusal {
    std::string_view statusLine;
    std::string_view body;
  };
  // In the order of RefusedHead.
  static constexpr Refusal kRefusals[] = {
      {"HTTP/1.1 400 Bad Request\r\n", "400 Bad Request\n"},
      {"HTTP/1.1 414 URI Too Long\r\n", "414 URI Too Long\n"},
      {"HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large\n"},
      {"HTTP/1.1 501 Not Implemented\r\n", "501 Not Implemented\n"},
      {"HTTP/1.1 505 HTTP Version Not Supported\r\n", "505 HTTP Version Not Supported\n"},
  };
  const Refusal& answer = kRefusals[static_cast<std::size_t>(refusal)];
  appendHead(out,
             {.statusLine = answer.statusLine,
              .contentType = kTextPlain,
              .contentLength = answer.body.size()},
             date, 11, false);
  if (method != "HEAD") out.append(answer.body);
}

HTTPDate FormatHTTPDate(std::time_t time) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm utc{};
  gmtime_r(&time, &utc);
  HTTPDate text;
  const auto twoDigits = [&text](std::size_t at, int value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  const std::string_view day(kDays + std::ptrdiff_t{3} * utc.tm_wday, 3);
  const std::string_view month(kMonths + std::ptrdiff_t{3} * utc.tm_mon, 3);
  const int year = utc.tm_year + 1900;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  day.copy(text.data(), 3);
  text[3] = ',';
  text[4] = ' ';
  twoDigits(5, utc.tm_mday);
  text[7] = ' ';
  month.copy(text.data() + 8, 3);
  text[11] = ' ';
  twoDigits(12, year / 100 % 100);
  twoDigits(14, year % 100);
  text[16] = ' ';
  twoDigits(17, utc.tm_hour);
  text[19] = ':';
  twoDigits(20, utc.tm_min);
  text[22] = ':';
  twoDigits(23, utc.tm_sec);
  std::string_view(" GMT").copy(text.data() + 25, 4);
  return text;
}

}  // namespace appkit
