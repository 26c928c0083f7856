#pragma once

namespace appkit {

// ApplyProcessSettings makes the process-wide settings that a server of many connections needs,
// once, as the program starts and before any thread exists:
//   - the soft limit of open files is raised to the hard limit, since the common soft limit of
//     1024 would cap a back end far below what it can serve;
//   - malloc gives every block of 128 KiB or more a mapping of its own, so that the memory of a
//     rare huge request goes back to the system once it is served (glibc otherwise keeps freed
//     memory resident unless it lies at the top of its thread's arena, and moves large blocks
//     into the arenas once a first one has been freed).
// A setting the system refuses is left as it was; nothing is reported.
void ApplyProcessSettings();

}  // namespace appkit
