#pragma once

#include <yaml.h>

#include <cstddef>
#include <string_view>

namespace confsrc::yaml_internal {

// Input hands the text to the parser, with a line break added when it lacks a final one: the
// parser drops the final line break of a block scalar that ends the text without one ("a: |\n  x"
// would read "x", not "x\n"), and with the line break added it reads as YAML says. The text is
// read in place, never copied.
struct Input {
  std::string_view text;
  std::size_t at = 0;
  bool breakGiven = false;

  // Read is the parser's read handler: it copies the next bytes of the input into the buffer and
  // sets length to their count, which is 0 at the end. Returns 1, as it never fails.
  static int Read(void* data, unsigned char* buffer, std::size_t size, std::size_t* length);
};

// Parser owns a libyaml event parser reading an Input, which must outlive it.
class Parser {
 public:
  // ready() tells whether the parser could be set up; it cannot only when out of memory.
  explicit Parser(Input& input);
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ready() const { return ready_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

// Event owns one parsed event.
struct Event {
  yaml_event_t event{};
  bool held = false;
  ~Event() { release(); }
  void release() {
    if (held) yaml_event_delete(&event);
    held = false;
  }
};

}  // namespace confsrc::yaml_internal
