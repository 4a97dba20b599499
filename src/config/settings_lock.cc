#include "config/settings_lock.h"

namespace orvane::config {

platform::AsyncMutex& settings_writer_lock() {
  static platform::AsyncMutex* lock = new platform::AsyncMutex();  // never destroyed: used until exit
  return *lock;
}

}  // namespace orvane::config
