#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace valuedump {

// Caller names who asked for a value dump: the calling function's qualified name, the path of
// its source file and the line of the call. Made at the call site with VALUEDUMP_CALLER.
struct Caller {
  std::string_view Function;
  std::string_view File;
  int Line = 0;
};

// VALUEDUMP_CALLER makes the Caller of the line it is written on. The qualified name is given
// by hand, because neither __func__ nor std::source_location gives it in the short form
// "interp::Interpreter::Process".
//   valuedump::PrintValueDump(pieces, VALUEDUMP_CALLER("interp::Interpreter::Process"));
#define VALUEDUMP_CALLER(qualifiedFunction) \
  (::valuedump::Caller{(qualifiedFunction), __FILE__, __LINE__})

// TextWalk is a list of texts that is made as it is printed rather than held: its length, and a
// walk that hands each text to the visitor in order. A list of the pieces of a long text prints
// so without its pieces held, in the same dump as the list held; its capacity is its length.
struct TextWalk {
  std::size_t Length = 0;
  std::function<void(const std::function<void(std::string_view)>& visit)> Walk;
};

// PrintValueDump writes one value dump on standard output: the caller header
// "PRINT AT {function}({file}:{line})", with the base name of the caller's file, then the value
// as an indented tree. Each list shows its type name, its length and its capacity, each text its
// bytes unescaped in quotes and its length in bytes. The type names are "TextListList",
// "TextList" and "Text". The length notes, the texts and the header are coloured when the
// colour switch is on.
//
// Every line is written straight through in two writes, its indentation and then the rest.
// Nothing is reported to the caller: a failed write of the rest of a line is noted as an
// internal error of the colour switch, and the dump goes on with the next line.
// Dumps share standard output, so they must not run on two threads at once.
// The texts may be held in strings or be views into texts held elsewhere; the dump is the same.
void PrintValueDump(const std::vector<std::vector<std::string>>& value, const Caller& caller);
void PrintValueDump(const std::vector<std::vector<std::string_view>>& value, const Caller& caller);
void PrintValueDump(const std::vector<TextWalk>& value, const Caller& caller);
void PrintValueDump(const std::vector<std::string>& value, const Caller& caller);

// PrintValueDump with the colour switch given rather than read from ColourSwitchOn.
void PrintValueDump(const std::vector<std::vector<std::string>>& value, const Caller& caller,
                    bool colourSwitchOn);
void PrintValueDump(const std::vector<std::vector<std::string_view>>& value, const Caller& caller,
                    bool colourSwitchOn);
void PrintValueDump(const std::vector<TextWalk>& value, const Caller& caller, bool colourSwitchOn);
void PrintValueDump(const std::vector<std::string>& value, const Caller& caller,
                    bool colourSwitchOn);

}  // namespace valuedump
