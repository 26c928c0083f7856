#include "http/request_target.h"

#include <algorithm>

#include "http/byte_set.h"

namespace appkit {
namespace {

bool isSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeChar(char c) {
  return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a path keeps as they are: unreserved characters, "/" and the reserved characters
// that carry no special meaning inside a path. Everything else, "?" and "#" included, is escaped.
constexpr ByteSet kPathSafe = LettersDigitsAnd("-_.~/$&+,:;=@");

// The bytes a request-target may hold: no control byte, no space, no byte above 0x7F (a target is
// ASCII, other bytes are percent-encoded) and no "#", as a fragment is never sent; a front end
// that cut the target at "#" or read it in another encoding would route it elsewhere.
constexpr ByteSet kTargetByte = [] {
  ByteSet members{};
  for (int c = 0x21; c < 0x7F; ++c) members[c] = c != '#';
  return members;
}();

}  // namespace

std::optional<RequestTarget> ParseRequestTarget(std::string_view target) {
  RequestTarget parts;
  if (!std::ranges::all_of(target,
                           [](char c) { return kTargetByte[static_cast<unsigned char>(c)]; })) {
    return std::nullopt;
  }
  if (target == "*") {
    parts.path = target;
    return parts;
  }
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    if (!isSchemeStart(rest.front())) return std::nullopt;
    std::size_t colon = 1;
    while (colon < rest.size() && isSchemeChar(rest[colon])) ++colon;
    if (colon == rest.size() || rest[colon] != ':') return std::nullopt;
    parts.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question);
    rest = rest.substr(0, question);
  }
  if (!parts.scheme.empty()) {
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      parts.hasAuthority = true;
      parts.authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      const std::size_t at = parts.authority.rfind('@');
      parts.host = at == std::string_view::npos ? parts.authority : parts.authority.substr(at + 1);
    } else if (rest.empty() || rest.front() != '/') {
      return std::nullopt;
    }
  }
  parts.path = rest;
  return parts;
}

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return false;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

void BuildLocation(const RequestTarget& target, std::string_view path, std::string& out) {
  out.clear();
  if (!target.scheme.empty()) {
    out.append(target.scheme).push_back(':');
    if (target.hasAuthority) out.append("//").append(target.authority);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (kPathSafe[byte]) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  out.append(target.query);
}

}  // namespace appkit
