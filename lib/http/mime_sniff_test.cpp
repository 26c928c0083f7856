/*
 * Runs sample bodies through SniffContentType and compares the content type it returns. The rows
 * cover the signature tables, the MP4 and WebM parsers, and the fallback that tells text from
 * binary.
 */
#include "http/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace appkit {
namespace {

using namespace std::string_literals;

TEST(MimeSniffTest, FollowsTheUnknownTypeRules) {
  struct Case {
    std::string name;
    // A std::string, so that a body can hold zero bytes. Rows with such bytes need the s suffix,
    // because a plain literal would end at the first zero.
    std::string body;
    std::string want;
  };
  // Some letters are written in hex, as in "\x10\x66typ", because a plain f after \x10 would be
  // read as part of the escape. In the compatible brand row the box size is 0x18, or 24; the major
  // brand at offset 8 is "isom", so the match comes from "mp41" at offset 16. The webm row needs
  // bytes after the name, since the parser gives up when the data ends right behind it. The
  // two-byte mark is text because its pattern is four bytes long, the last two masked out.
  const Case cases[] = {
      {"host body", "localhost:3001/ OK\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"suffix only", "/test1 OK\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "h\xC3\xA9llo", "text/plain; charset=utf-8"},
      {"html doctype", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"html after white space", " \t\r\n<html>", "text/html; charset=utf-8"},
      {"html tag any case", "<HeAd ", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<bx", "text/plain; charset=utf-8"},
      {"tag at end of data", "<p", "text/plain; charset=utf-8"},
      {"h1", "<h1>Title", "text/html; charset=utf-8"},
      {"xml", "<?xml version", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFhi", "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEhi", "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"bom needs four bytes", "\xFF\xFE", "text/plain; charset=utf-8"},
      {"bmp", "BM.example/ OK\n", "image/bmp"},
      {"gif", "GIF89a...", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n...", "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"icon", "\x00\x00\x01\x00rest"s, "image/x-icon"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"aiff", "FORM\x00\x00\x00\x10\x41IFF"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04", "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\x00\x00\x00\x10\x66typmp42\x00\x00\x00\x00"s, "video/mp4"},
      {"mp4 compatible brand", "\x00\x00\x00\x18\x66typisom\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"ftyp without mp4", "\x00\x00\x00\x10\x66typqt  \x00\x00\x00\x00"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s,
       "application/octet-stream"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04rest", "application/zip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"binary", "\x01\x02\x03", "application/octet-stream"},
      {"escape byte is text", "a\x1B[0m", "text/plain; charset=utf-8"},
      {"form feed is text", "a\x0C", "text/plain; charset=utf-8"},
      {"binary past the sniffed bytes", std::string(kSniffLength, 'a') + "\x01",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first match wins, so a text body that starts with "BM" is expected to be image/bmp.
    EXPECT_EQ(SniffContentType(c.body), c.want);
  }
}

}  // namespace
}  // namespace appkit
