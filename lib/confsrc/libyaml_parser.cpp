#include "confsrc/libyaml_parser.h"

#include <algorithm>

namespace confsrc::yaml_internal {

int Input::Read(void* data, unsigned char* buffer, std::size_t size, std::size_t* length) {
  auto& input = *static_cast<Input*>(data);
  const std::size_t count = std::min(size, input.text.size() - input.at);
  std::copy_n(input.text.data() + input.at, count, buffer);
  input.at += count;
  *length = count;
  const bool needsBreak =
      !input.text.empty() && input.text.back() != '\n' && input.text.back() != '\r';
  if (count < size && needsBreak && !input.breakGiven) {
    buffer[(*length)++] = '\n';
    input.breakGiven = true;
  }
  return 1;
}

Parser::Parser(Input& input) {
  ready_ = yaml_parser_initialize(&parser_) != 0;
  if (!ready_) return;
  yaml_parser_set_input(&parser_, &Input::Read, &input);
  // The text is UTF-8, checked beforehand; nothing is guessed from its first bytes.
  yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
}

Parser::~Parser() {
  if (ready_) yaml_parser_delete(&parser_);
}

}  // namespace confsrc::yaml_internal
