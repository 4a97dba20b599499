// The base of every folder: errors as values (`Result`, `Error`), structured logging with its
// target filter, UTF-8 text helpers, Unicode character properties, RFC 3339 times, path
// containment under a root, and repository keys with their directory names.
//
// Public headers of src/base: this one, result.h, log.h, text.h, unicode.h, time.h, paths.h and
// repo_key.h; other folders include this header only. src/base depends on no other folder; log.h
// brings in fmt, which nearly every includer uses for its log lines anyway.
//
// Thread safety: pure functions and plain values, safe from any thread; the logger is installed
// once at start-up before other threads log (log.h), and may then be used from any thread.
#pragma once

#include "base/log.h"
#include "base/paths.h"
#include "base/repo_key.h"
#include "base/result.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unicode.h"
