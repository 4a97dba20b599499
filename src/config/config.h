// The settings: the `Settings` record with its JSON forms, the settings file (location, load with
// defaults and migrations from older format versions, atomic save) and the process-wide
// settings-writer lock held around every load-modify-save of that file.
//
// Public headers of src/config: this one, settings.h, settings_file.h and settings_lock.h; other
// folders include this header only.
//
// Thread safety: `Settings` is a plain value and its conversions are pure; the file functions hold
// no state but block on file I/O (run them on the blocking pool from async code), and every
// load-modify-save in the process holds `settings_writer_lock()` so two writers never lose each
// other's change.
#pragma once

#include "config/settings.h"
#include "config/settings_file.h"
#include "config/settings_lock.h"
