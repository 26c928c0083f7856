#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace appkit {

// InterfaceAddress is one entry of the host's interface address list.
struct InterfaceAddress {
  // The address bytes: 4 for IPv4, 16 for IPv6 (an IPv4 address may come in the IPv4-mapped
  // 16-byte form ::ffff:a.b.c.d). Any other size is an entry that is not an IP address.
  std::string address;
  // Whether the entry carries a network mask; an entry without one is not an interface address.
  bool hasNetmask = true;
};

// ChooseIP returns the dotted-decimal form of the first entry, in list order, that is an IPv4
// interface address with a mask, not a loopback address (127.x.x.x, ::1), and whose written form
// begins with prefix byte for byte. Returns prefix itself when no entry qualifies.
std::string ChooseIP(std::span<const InterfaceAddress> entries, std::string_view prefix);

// GetIP returns ChooseIP over the addresses of all the host's interfaces, as the system lists
// them, with prefix (by default "192.168."). When the list cannot be had it writes the line
// "Error getting interface addresses: <reason>" to standard output in one write and returns the
// empty text. Shares nothing; safe to call from several threads at once.
std::string GetIP(std::optional<std::string_view> prefix = std::nullopt);

}  // namespace appkit
