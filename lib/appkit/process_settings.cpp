#include "appkit/process_settings.h"

#include <malloc.h>
#include <sys/resource.h>

namespace appkit {

void ApplyProcessSettings() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace appkit
