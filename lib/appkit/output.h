#pragma once

#include <string_view>

namespace appkit {

// WriteAll writes every byte of text to the file descriptor with write(2), with no buffering,
// retrying after EINTR and short writes and waiting while a non-blocking descriptor is full, so
// that nothing written is lost when the process ends abruptly. Returns false when a write fails
// (the rest of the text is then not written).
bool WriteAll(int fd, std::string_view text);

// WriteStdout is WriteAll on standard output.
bool WriteStdout(std::string_view text);

// OpenNullOnClosedStandardDescriptors opens /dev/null on each of descriptors 0, 1 and 2 that is
// closed, so that no file, socket or pipe the process opens later takes a standard descriptor
// and receives what is meant for standard output or standard error. Call it first thing, before
// anything opens a descriptor. Leaves a descriptor closed when /dev/null cannot be opened.
void OpenNullOnClosedStandardDescriptors();

}  // namespace appkit
