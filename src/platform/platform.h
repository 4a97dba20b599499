// Our stand-ins for the platform: the asynchronous runtime (an Asio io_context run by a thread per
// core, the blocking pool, coroutine tasks), asynchronous locks, cancellation tokens and channels
// between tasks, POSIX file helpers, the one reader of repository files, the home directory, the
// HTTP(S) client on libcurl and the HTTP/1.1 server on Boost.Beast with the header-field list they
// share.
//
// Public headers of src/platform: this one, runtime.h, sync.h, cancel.h, channel.h, files.h,
// repo_file_reader.h, home_dir.h, http_client.h, http_headers.h, http_server.h and memory.h (the C
// allocator); other folders include this header only. runtime_inl.h, channel_inl.h and
// sync_waiter.h are internal (reached through the public headers). runtime_test_util.h is for
// tests. Neither curl nor Beast appears in a public header: both stay in the .cc files, so this
// header costs its includers Asio, which runtime.h needs anyway.
//
// Thread safety: the runtime, the locks, tokens, channels and HTTP clients may be used from any
// thread (a channel's receiver by one task at a time); the server calls its handler from many
// connections at once; the file helpers are free functions (a `UniqueFd` has one owner at a time);
// a `RepoFileReader` may be read through from many threads at once.
#pragma once

#include "platform/cancel.h"
#include "platform/channel.h"
#include "platform/files.h"
#include "platform/home_dir.h"
#include "platform/http_client.h"
#include "platform/http_headers.h"
#include "platform/http_server.h"
#include "platform/memory.h"
#include "platform/repo_file_reader.h"
#include "platform/runtime.h"
#include "platform/sync.h"
