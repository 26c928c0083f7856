// in_cgroup DIRECTORY COMMAND [ARGUMENT...] runs COMMAND in the control group at DIRECTORY
// (cgroup v1 or v2): it joins the group, then becomes COMMAND, so that every thread COMMAND
// starts is in the group from the first.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: in_cgroup DIRECTORY COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  std::ofstream procs(std::string(argv[1]) + "/cgroup.procs");
  procs << getpid() << std::flush;
  if (!procs) {
    std::perror("in_cgroup: join the group");
    return 1;
  }
  procs.close();
  execv(argv[2], argv + 2);
  std::perror("in_cgroup: exec");
  return 1;
}
