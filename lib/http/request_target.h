#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace appkit {

// RequestTarget is a request line's target cut into its parts; every part views the target text
// as it was sent.
struct RequestTarget {
  // The scheme of an absolute-form target ("http" in "http://example.com:8080/test1"), else empty.
  std::string_view scheme;
  // Whether the target named an authority ("//" after the scheme).
  bool hasAuthority = false;
  // The authority as written, user information included ("example.com:8080").
  std::string_view authority;
  // The authority without its user information: the host that the target names, port included.
  std::string_view host;
  // The path, still percent-encoded; "*" for the asterisk form, possibly empty after an authority.
  std::string_view path;
  // The query with its leading "?" ("?a=b", or "?" alone), empty when the target has none.
  std::string_view query;
};

// ParseRequestTarget cuts an origin-form ("/test1?a=b"), absolute-form
// ("http://example.com/test1") or asterisk-form ("*") target into its parts. Returns nothing for
// any other target (for instance "test1", or "http:test1" whose path does not begin with "/"),
// and for one that holds a "#", a byte above 0x7F, a space or another control byte.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

// PercentDecode writes text with each "%XX" escape replaced by its byte to out (capacity
// reused). Returns false, with out unspecified, when a "%" is not followed by two hex digits.
bool PercentDecode(std::string_view text, std::string& out);

// BuildLocation writes to out the URL of target with its path replaced by path: the scheme and
// authority of an absolute-form target as written, then path percent-encoded where a URL path
// needs it, then the query as written. BuildLocation(target of "/a/../b?x=1", "/b") is "/b?x=1".
void BuildLocation(const RequestTarget& target, std::string_view path, std::string& out);

}  // namespace appkit
