// The process-wide settings-writer lock.
//
// Every load-modify-save of the settings file (configuration writes, repository auto-add, index
// removal) holds this lock from the load to the save, so that two writers never lose each other's
// change. Readers of the file do not take it.
#pragma once

#include "platform/platform.h"

namespace orvane::config {

platform::AsyncMutex& settings_writer_lock();

}  // namespace orvane::config
