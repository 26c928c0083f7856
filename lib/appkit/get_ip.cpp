#include "appkit/get_ip.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "appkit/output.h"

namespace appkit {
namespace {

constexpr std::string_view kDefaultPrefix = "192.168.";
using namespace std::string_view_literals;

constexpr std::string_view kMappedPrefix = "\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv;

// The four IPv4 bytes of address, or empty when it is not IPv4 in either form.
std::string_view ipv4Bytes(std::string_view address) {
  if (address.size() == 4) return address;
  if (address.size() == 16 && address.substr(0, 12) == kMappedPrefix) {
    return address.substr(12);
  }
  return {};
}

std::string dottedDecimal(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text.push_back('.');
    text.append(std::to_string(static_cast<unsigned char>(bytes[i])));
  }
  return text;
}

std::string addressBytes(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return {reinterpret_cast<const char*>(&v4->sin_addr), 4};
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return {reinterpret_cast<const char*>(&v6->sin6_addr), 16};
  }
  return {};
}

}  // namespace

std::string ChooseIP(std::span<const InterfaceAddress> entries, std::string_view prefix) {
  for (const InterfaceAddress& entry : entries) {
    if (!entry.hasNetmask) continue;
    // ::1 is not IPv4, so leaving out 127.x.x.x is all the loopback check that remains.
    const std::string_view v4 = ipv4Bytes(entry.address);
    if (v4.empty() || static_cast<unsigned char>(v4[0]) == 127) continue;
    std::string written = dottedDecimal(v4);
    if (written.starts_with(prefix)) return written;
  }
  return std::string(prefix);
}

std::string GetIP(std::optional<std::string_view> prefix) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const int error = errno;
    const std::string line =
        "Error getting interface addresses: " + std::system_category().message(error) + "\n";
    WriteStdout(line);
    return {};
  }
  std::vector<InterfaceAddress> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) {
      entries.push_back({{}, false});
      continue;
    }
    entries.push_back({addressBytes(entry->ifa_addr), entry->ifa_netmask != nullptr});
  }
  freeifaddrs(list);
  return ChooseIP(entries, prefix.value_or(kDefaultPrefix));
}

}  // namespace appkit
