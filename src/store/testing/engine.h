// Test- and benchmark-only: the store's engine itself (databases, records, values, the RocksDB
// options every database opens with), for tests that write records no store operation writes and
// benchmarks that set the engine beside plain RocksDB. Nothing else outside src/store may use it.
#pragma once

#include "store/engine/database.h"
#include "store/engine/options.h"
#include "store/engine/value.h"
