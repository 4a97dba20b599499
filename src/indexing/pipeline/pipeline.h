// The index pipeline: one index run of one repository, from a list of files to the symbols,
// chunks with their vectors, raw call edges and file metadata in the repository's database, with
// the vector rows for its shard.
//
//   config.h            IndexPipeline, PipelineError
//   change_detection.h  stat_file, detect_changes
//   prepare.h           prepare_file, stage 1
//   embed.h             embed_with_cache, stage 2
//   rows.h              index rows and batch writers
//   streaming.h         streaming_index (the three stages)
//   resolve.h           call-edge resolution (Phase 2 from the table, incremental)
//   run.h               full_rebuild, run_pipeline
#pragma once

#include "indexing/pipeline/change_detection.h"
#include "indexing/pipeline/config.h"
#include "indexing/pipeline/embed.h"
#include "indexing/pipeline/observer.h"
#include "indexing/pipeline/prepare.h"
#include "indexing/pipeline/rows.h"
#include "indexing/pipeline/resolve.h"
#include "indexing/pipeline/run.h"
#include "indexing/pipeline/streaming.h"
