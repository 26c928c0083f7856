#include "http/mime_sniff.h"

#include <array>
#include <cstdint>

namespace appkit {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// One row of the signature tables: data matches when, after the ignored leading white space (if
// any), each byte ANDed with the mask equals the pattern's byte; an empty mask is all 0xFF.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool skipWhitespace = false;
  // HTML rows need a space or ">" right after the pattern.
  bool tagTerminated = false;
};

constexpr std::string_view kHTML = "text/html; charset=utf-8";

// The rows are tried in this order; the first match wins.
constexpr Signature kSignatures[] = {
    {"<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF", kHTML, true,
     true},
    {"<HTML", "\xFF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<HEAD", "\xFF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<H1", "\xFF\xDF\xFF", kHTML, true, true},
    {"<DIV", "\xFF\xDF\xDF\xDF", kHTML, true, true},
    {"<FONT", "\xFF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<A", "\xFF\xDF", kHTML, true, true},
    {"<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<B", "\xFF\xDF", kHTML, true, true},
    {"<BODY", "\xFF\xDF\xDF\xDF\xDF", kHTML, true, true},
    {"<BR", "\xFF\xDF\xDF", kHTML, true, true},
    {"<P", "\xFF\xDF", kHTML, true, true},
    {"<!--", "", kHTML, true, true},
    {"<?xml", "", "text/xml; charset=utf-8", true},
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kTextPlain},
    // Images.
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    // Audio and video with fixed signatures.
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Archives come after the audio and video signatures that need parsing.
constexpr Signature kArchiveSignatures[] = {
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
};

constexpr bool isWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// The first bytes with which some signature can match, to pass over the tables at once for an
// everyday body such as a host name. The MP4 box size, big-endian and no larger than the sniffed
// length, begins with a zero byte.
constexpr std::array<bool, 256> kSignatureStarts = [] {
  std::array<bool, 256> starts{};
  const auto mark = [&starts](const Signature& signature) {
    const auto first = static_cast<unsigned char>(signature.pattern[0]);
    const auto mask = signature.mask.empty() ? 0xFF : static_cast<unsigned char>(signature.mask[0]);
    for (unsigned byte = 0; byte < 256; ++byte) {
      if ((byte & mask) == first || (signature.skipWhitespace && isWhitespace(byte))) {
        starts[byte] = true;
      }
    }
  };
  for (const Signature& signature : kSignatures) mark(signature);
  for (const Signature& signature : kArchiveSignatures) mark(signature);
  starts[0x00] = true;
  starts[0x1A] = true;
  return starts;
}();

bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matches(const Signature& signature, std::string_view data) {
  std::size_t s = 0;
  if (signature.skipWhitespace) {
    while (s < data.size() && isWhitespace(static_cast<unsigned char>(data[s]))) ++s;
  }
  const std::string_view pattern = signature.pattern;
  if (data.size() - s < pattern.size() + (signature.tagTerminated ? 1 : 0)) return false;
  for (std::size_t p = 0; p < pattern.size(); ++p, ++s) {
    const auto mask = signature.mask.empty() ? 0xFF : static_cast<unsigned char>(signature.mask[p]);
    if ((static_cast<unsigned char>(data[s]) & mask) != static_cast<unsigned char>(pattern[p])) {
      return false;
    }
  }
  return !signature.tagTerminated || data[s] == ' ' || data[s] == '>';
}

std::uint32_t bigEndian32(std::string_view data) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[i]);
  return value;
}

// An ISO base media file whose "ftyp" box names the "mp4" brand, major or compatible.
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (data.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// An EBML stream whose DocType element (ID 0x42 0x82), within its first 38 bytes, is "webm".
bool isWebM(std::string_view data) {
  if (data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t iter = 4; iter < data.size() && iter < 38; ++iter) {
    if (data.substr(iter, 2) != "\x42\x82") continue;
    iter += 2;
    if (iter >= data.size()) break;
    // The element's size is a variable-length integer whose length is its leading zero bits + 1.
    std::size_t numberSize = 1;
    for (unsigned mask = 0x80;
         numberSize < 8 && (static_cast<unsigned char>(data[iter]) & mask) == 0; mask >>= 1)
      ++numberSize;
    iter += numberSize;
    if (iter + 4 >= data.size()) break;
    std::size_t padded = iter;
    while (padded < data.size() && data[padded] == '\0') ++padded;
    if (data.substr(padded, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  const std::string_view data = body.substr(0, kSniffLength);
  if (!data.empty() && kSignatureStarts[static_cast<unsigned char>(data[0])]) {
    for (const Signature& signature : kSignatures) {
      if (matches(signature, data)) return signature.type;
    }
    if (isMP4(data)) return "video/mp4";
    if (isWebM(data)) return "video/webm";
    for (const Signature& signature : kArchiveSignatures) {
      if (matches(signature, data)) return signature.type;
    }
  }
  for (const char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return kTextPlain;
}

}  // namespace appkit
