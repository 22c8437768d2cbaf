#include "util/threads.h"

namespace util {

// Windows threads reserve their stack's address space and commit pages as
// they are touched; the reserve is the linker's setting, so nothing is
// done here.
void setDefaultThreadStackSize(std::size_t) {}

}  // namespace util
