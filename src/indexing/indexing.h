// The indexing engine and repositories: the engine that holds every repository's status, takes
// index requests on its trigger channel and hands out per-repository locks (engine.h), and the
// index events broadcast to every listener (events.h).
//
// Thread safety: the engine and the event bus may be used from any task or thread; each header
// says how. Plain values (statuses, triggers, events) are copied, never shared.
#pragma once

#include "indexing/engine.h"
#include "indexing/events.h"
