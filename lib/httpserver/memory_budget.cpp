/*
 * Has glibc release free heap memory, with no extra padding kept.
 */
#include "httpserver/memory_budget.h"

#include <malloc.h>

namespace appkit {

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace appkit
