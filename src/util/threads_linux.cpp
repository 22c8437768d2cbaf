#include <pthread.h>

#include "util/threads.h"

namespace util {

void setDefaultThreadStackSize(std::size_t bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  // On failure threads keep the default size, which works, only dearer.
  if (pthread_attr_setstacksize(&attr, bytes) == 0) (void)pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace util
