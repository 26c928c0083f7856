#pragma once

#include <array>
#include <span>
#include <string_view>

// The keys that the gateway reads from its configuration file, place by place: one description
// that the checker walks and the schema is made from.
namespace config {

// Place is declared in a namespace of its own, so that its values Routers, Services, EntryPoints
// and CertProviders do not shadow the model's types of those names (-Wshadow).
namespace places {

// The places of the file, each holding either known keys or the names of entries.
enum class Place {
  Top,
  HTTP,
  Routers,
  Router,
  Services,
  EntryPoints,
  EntryPoint,
  EntryPointTLS,
  TLS,
  CertProviders,
  CertProvider,
  Leaf
};

}  // namespace places
using places::Place;

// Scalar is the type of a leaf's value.
enum class Scalar { Text, Boolean };

// A key that the gateway reads: as folded, as the documentation spells it, and what it holds.
// A key holding a Leaf holds a value of type Is, and one that is Required must be present in its
// mapping, with a value. About says what the value is, in words that an editor shows; a key
// holding a place is described by that place's About.
struct Key {
  std::string_view Folded;
  std::string_view Shown;
  Place Holds;
  Scalar Is = Scalar::Text;
  bool Required = false;
  std::string_view About = {};
};

// Layout is what one place holds: known keys, or names of entries (Entry names what one is)
// that each hold the place Each; an entry that holds a Leaf holds text, which EachAbout describes.
// Name names a place below the top in one word, and About says what the place holds, in words
// that an editor shows.
struct Layout {
  std::span<const Key> Keys = {};
  std::string_view Entry = {};
  Place Each = Place::Leaf;
  // Inside a section the source splits keys at dots, so "tls.enabled" is "enabled" in "tls".
  bool SplitsDots = false;
  std::string_view Name = {};
  std::string_view About = {};
  std::string_view EachAbout = {};
};

// layoutOf returns what a place holds; a Leaf holds nothing and has no name.
Layout layoutOf(Place place);

// A required section: its look-up path, its path as shown, and what its entries are.
struct Section {
  std::string_view Path;
  std::string_view Shown;
  std::string_view Entry = {};
};

inline constexpr std::array requiredSections = {
    Section{"http.routers", "http.routers", "router"},
    Section{"http.services", "http.services", "service"},
    Section{"entrypoints", "entryPoints", "entry point"},
    Section{"tls.certproviders", "tls.certProviders", "certificate provider"},
};

}  // namespace config
