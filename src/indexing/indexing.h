// Indexing: the engine that holds every repository's status, takes index requests on its trigger
// channel and hands out per-repository locks (engine.h); the index events broadcast to every
// listener (events.h); the repository walker with its gitignore rules and change filter (walker.h,
// ignore.h); the watchers that turn file-system changes into triggers (watcher.h); vector shard
// residency, the engine's entry to vector search (residency.h); the start-up status seeding
// (seeding.h); and the index worker with the engine's start-up tasks (worker.h), which runs the
// index pipeline.
//
// Public headers of src/indexing: this one, engine.h, events.h, ignore.h, walker.h, watcher.h,
// residency.h, seeding.h and worker.h; other folders include this header only. watcher_inotify.h
// is internal, walker_test_util.h is for tests. The sub-folders pipeline/ (one index run),
// frameworks/ (framework detectors and their edges) and import_resolver/ (module specifiers to
// repository files) are internal to src/indexing: they have no folder header of their own and are
// reached from outside only through worker.h.
//
// Thread safety: the engine and the event bus may be used from any task or thread; each header
// says how. Plain values (statuses, triggers, events) are copied, never shared. The walker's
// functions block; the worker and the watchers are started once and run detached.
#pragma once

#include "indexing/engine.h"
#include "indexing/events.h"
#include "indexing/ignore.h"
#include "indexing/residency.h"
#include "indexing/seeding.h"
#include "indexing/walker.h"
#include "indexing/watcher.h"
#include "indexing/worker.h"
