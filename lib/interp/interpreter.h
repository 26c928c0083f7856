#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace interp {

// Interpreter cuts rule texts at logical operators and prints the pieces as a value dump. It
// does not parse, check or evaluate a rule. A plain value, not synchronised: Process prints
// through the process-wide value dump, so it must never run on two threads at once.
//   interp::Interpreter interpreter = interp::New();
//   interpreter.AddLogicSplitters({"&&", "||"});
//   interpreter.Process("x && y");
class Interpreter {
 public:
  // The splitters, in the order they were added; duplicates and the empty text included.
  std::vector<std::string> LogicSplitters;

  // AddLogicSplitters appends each text of splitter to LogicSplitters, in order, unchecked.
  void AddLogicSplitters(const std::vector<std::string>& splitter);

  // Cut cuts str at each splitter of LogicSplitters independently of the others and returns one
  // piece list for each splitter, in the splitters' order.
  //   - A non-empty splitter is found byte for byte from the left, without overlap; k
  //     occurrences give k + 1 pieces, empty pieces included, so an empty str gives one empty
  //     piece.
  //   - The empty splitter cuts str into its UTF-8 characters; each byte that does not begin a
  //     valid UTF-8 sequence is a piece of its own, and an empty str gives no pieces.
  // Each piece list is made at its exact size. The outer list's capacity grows 1, 2, 4, 8, …:
  // the smallest power of two not below the number of splitters, 0 for none. The pieces are
  // views into str, so a rule is held once whatever it is cut into; str must outlive them.
  std::vector<std::vector<std::string_view>> Cut(std::string_view str) const;

  // Process prints Cut(str) as one value dump on standard output, with
  // interp::Interpreter::Process as its caller. It also prints a dump when there are no
  // splitters. Nothing is reported: write failures are handled by the value dump.
  void Process(std::string_view str) const;

 private:
  void addLogicSplitter(const std::string& splitter);
};

// New returns an Interpreter with no splitters. It cannot fail.
Interpreter New();

}  // namespace interp
