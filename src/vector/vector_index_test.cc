/*
 * Tests the per-repository vector store at three levels: the scoring kernel, a single shard of
 * rows, and the index that holds shards by repository key. Rows enter a shard through add_rows, or
 * through prepare_rows or GatheredRows followed by add_prepared_rows, and the tests require every
 * route to give the same shard. Searches normalise the query and rank rows by dot product, while
 * removals must keep the vectors, row entries and file table in step. The index tests then cover
 * use stamps, eviction under a byte cap, and the write epochs that stop a slow load from
 * overwriting newer data. Small helpers build rows and shards and check the file table after
 * changes.
 */
#include "vector/vector_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/base.h"
#include "vector/score_kernel.h"

namespace orvane::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Takes the path, the first line, the last line and the raw vector. Vectors go in unscaled, as
// add_rows is what brings them to unit length.
VectorRow row(std::string file, std::uint32_t a, std::uint32_t b, std::vector<float> v) {
  return VectorRow{std::move(file), a, b, std::move(v)};
}

std::vector<std::string> files_of(const VectorShard& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.file_of(i));
  return out;
}

std::vector<VectorEntry> entries_of(const VectorShard& s) {
  std::vector<VectorEntry> out;
  for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.entry(i));
  return out;
}

// The shard's file table holds each file of its rows once, and no other.
void expect_own_files(const VectorShard& s) {
  std::set<std::string> want;
  for (std::size_t i = 0; i < s.size(); ++i) want.insert(s.file_of(i));
  // A multiset, so that a path held twice in the table makes the comparison fail; a plain set
  // would hide the duplicate.
  std::multiset<std::string> table;
  for (std::uint32_t f = 0; f < s.files.size(); ++f) table.insert(s.files[f]);
  EXPECT_EQ(table, std::multiset<std::string>(want.begin(), want.end()));
  // Adding a path that the table already holds must return its existing index and leave the size
  // alone. This checks that lookup by text still agrees with the stored order, which a removal
  // that renumbers files could upset. It works on a copy, so the shard under test stays unchanged.
  FileTable copy = s.files;
  for (std::uint32_t f = 0; f < s.files.size(); ++f) EXPECT_EQ(copy.add(s.files[f]), f);
  EXPECT_EQ(copy.size(), s.files.size());
}

std::vector<std::string> files_of(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.file);
  return out;
}

// A shard of `n` rows of dimension `dim`, each row a distinct unit axis direction (dim >= n).
VectorShard axis_shard(const std::string& prefix, std::size_t n, std::size_t dim) {
  VectorShard s;
  std::vector<VectorRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim, 0.0f);
    v[i % dim] = 1.0f;
    rows.push_back(row(prefix + std::to_string(i), 1, 2, v));
  }
  add_rows(s, rows);
  return s;
}

using LogCapture = log::ScopedCapture;

// Moves on by one character after each match, so overlapping matches count separately: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

TEST(Normalize, DividesByNormAndKeepsZeroAndNaN) {
  // The norm of (3, 4) is 5, which gives 0.6 and 0.8.
  std::vector<float> v{3.0f, 4.0f};
  normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  // The norm is 0 here, and dividing by it would turn each element into NaN, so the vector has to
  // come back unchanged.
  std::vector<float> z{0.0f, 0.0f, 0.0f};
  normalize(z);
  EXPECT_THAT(z, ElementsAre(0.0f, 0.0f, 0.0f));
  // One NaN makes the norm NaN, so the division spreads it to the finite element too. The row then
  // scores NaN as a whole, which NaNScoresRankLast relies on.
  std::vector<float> n{std::numeric_limits<float>::quiet_NaN(), 1.0f};
  normalize(n);
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_TRUE(std::isnan(n[1]));
}

TEST(AddRows, FirstVectorFixesDimensionOthersSkipped) {
  LogCapture cap;
  VectorShard s;
  // The empty vector is passed over and does not fix the dimension, so {3, 4} sets it to 2. The
  // row of length 3 is then dropped with a warning, and {0, 2} is stored as (0, 1).
  add_rows(s, std::vector<VectorRow>{row("empty.rs", 1, 1, {}), row("a.rs", 1, 5, {3, 4}),
                                     row("b.rs", 6, 9, {1, 2, 3}), row("c.rs", 2, 3, {0, 2})});
  EXPECT_EQ(s.dim, 2u);
  EXPECT_THAT(files_of(s), ElementsAre("a.rs", "c.rs"));
  EXPECT_EQ(s.entry(0), (VectorEntry{"a.rs", 1, 5}));
  // The skipped rows must leave no trace in the file table either: neither empty.rs nor b.rs may
  // appear there.
  expect_own_files(s);
  EXPECT_THAT(s.data, ElementsAre(0.6f, 0.8f, 0.0f, 1.0f));
  const std::string logs = cap.take();
  EXPECT_EQ(count_of(logs, "embedding dimension mismatch — skipping chunk"), 1);
  EXPECT_THAT(logs, HasSubstr("expected=2"));
  EXPECT_THAT(logs, HasSubstr("got=3"));
  EXPECT_THAT(logs, HasSubstr("file=b.rs"));
  // A chunk without an embedding is not a mismatch, so it is dropped silently.
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("empty.rs")));
}

// Rows whose file texts are long enough to live on the heap, so a move keeps their buffers.
std::vector<VectorRow> mixed_rows() {
  const std::string dir(40, 'd');
  return {row(dir + "/empty.rs", 1, 1, {}),    row(dir + "/a.rs", 1, 5, {3, 4}),
          row(dir + "/b.rs", 6, 9, {1, 2, 3}), row(dir + "/c.rs", 2, 3, {0, 2}),
          row(dir + "/zero.rs", 4, 4, {0, 0}), row(dir + "/d.rs", 7, 8, {1, 2, 3, 4})};
}

// A shard holds the path of each file once, however many rows the file has, in both forms of
// adding rows; rows taken over give their own texts back as they are copied.
TEST(AddRows, EachFileIsHeldOnce) {
  const std::string dir(40, 'd');
  const std::vector<VectorRow> rows = {row(dir + "/a.rs", 1, 5, {3, 4}), row(dir + "/b.rs", 6, 9, {1, 2}),
                                       row(dir + "/a.rs", 7, 8, {0, 2}), row(dir + "/b.rs", 9, 9, {2, 0}),
                                       row(dir + "/a.rs", 9, 9, {1, 1})};
  VectorShard copied;
  add_rows(copied, rows);
  // The second form consumes its argument, so it gets a copy and leaves the const rows for the
  // first form.
  std::vector<VectorRow> taken = rows;
  VectorShard moved;
  add_rows(moved, std::move(taken));
  for (const VectorShard* s : {&copied, &moved}) {
    ASSERT_EQ(s->size(), 5u);
    EXPECT_EQ(s->files.size(), 2u);
    // Compares addresses, not texts: rows 0, 2 and 4 must refer to one stored string in the table,
    // and rows 1 and 3 to another.
    EXPECT_EQ(&s->file_of(0), &s->file_of(2));
    EXPECT_EQ(&s->file_of(0), &s->file_of(4));
    EXPECT_EQ(&s->file_of(1), &s->file_of(3));
    EXPECT_EQ(entries_of(*s), entries_of(copied));
    expect_own_files(*s);
  }
  // Reads the source vector after the move on purpose: any row still in it must have given up its
  // path text.
  for (const VectorRow& r : taken) EXPECT_TRUE(r.file.empty());
}

// Adding prepared rows gives what adding the rows themselves gives, into an empty shard and into
// one that already has rows (whose dimension then rules).
TEST(AddRows, PreparedRowsFollowTheSameRules) {
  struct Case {
    const char* name;
    std::vector<VectorRow> existing;
    std::vector<VectorRow> rows;
  };
  const std::vector<Case> cases = {
      {"empty shard, mixed lengths", {}, mixed_rows()},
      {"empty shard, one length", {}, {row("x", 1, 1, {1, 1}), row("y", 2, 2, {2, 0})}},
      {"shard of dimension 3", {row("e", 1, 1, {0, 0, 9})}, mixed_rows()},
      {"shard of dimension 2, one length", {row("e", 1, 1, {5, 0})}, {row("x", 1, 1, {1, 1})}},
      {"shard of dimension 3, rows of 2", {row("e", 1, 1, {0, 0, 9})}, {row("x", 1, 1, {1, 1})}},
      {"nothing to add", {row("e", 1, 1, {0, 0, 9})}, {row("x", 1, 1, {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorShard plain;
    add_rows(plain, c.existing);
    // Copied before the rows under test go in, so both shards start with the same existing rows
    // and dimension.
    VectorShard prepared = plain;
    LogCapture plain_log;
    add_rows(plain, c.rows);
    const std::string plain_warnings = plain_log.take();
    // prepare_rows takes its rows over, and the case is const, so it works on a copy.
    std::vector<VectorRow> copy = c.rows;
    PreparedRows ready = prepare_rows(std::move(copy));
    // Capture starts after prepare_rows, so only warnings from add_prepared_rows count. Preparing
    // cannot know which dimension the receiving shard has, so the mismatch can be judged only when
    // the rows are added.
    LogCapture prepared_log;
    add_prepared_rows(prepared, std::move(ready));
    EXPECT_EQ(prepared.dim, plain.dim);
    EXPECT_EQ(entries_of(prepared), entries_of(plain));
    expect_own_files(prepared);
    EXPECT_EQ(prepared.data, plain.data);
    EXPECT_EQ(count_of(prepared_log.take(), "embedding dimension mismatch"),
              count_of(plain_warnings, "embedding dimension mismatch"));
  }
}

// Rows gathered one at a time are the rows `prepare_rows` makes of the same rows, whatever the size
// of the blocks they are gathered in: a row that crosses a block's end, a row longer than any block,
// empty and zero vectors, and one file's rows apart from each other.
TEST(GatheredRows, TakeGivesWhatPrepareRowsGives) {
  // Together with the two rows added below, the lengths are 0, 2, 3, 2, 2, 4, 7 and 2. The last
  // two rows reuse the paths of a.rs and b.rs, so their files come back after other files' rows.
  // The helper takes the path by value, so the text is copied before push_back can move the
  // elements of rows.
  std::vector<VectorRow> rows = mixed_rows();
  rows.push_back(row(rows[1].file, 9, 9, {0, 0, 0, 0, 0, 0, 7}));
  rows.push_back(row(rows[2].file, 10, 12, {1, 1}));
  // With blocks of 1 float each non-empty vector is longer than a block. With blocks of 5, a.rs
  // and b.rs fill one exactly (2 + 3), c.rs and zero.rs use 4 of the next, and the 4 floats of
  // d.rs do not fit in what is left. The row of 7 is longer than any of the three small blocks.
  for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{5}, GATHER_MAX_BLOCK_FLOATS}) {
    SCOPED_TRACE(block);
    GatheredRows gathered(block);
    for (const VectorRow& r : rows) gathered.add(r.file, r.line_start, r.line_end, r.embedding);
    // One less, because the row with the empty vector is not gathered.
    EXPECT_EQ(gathered.size(), rows.size() - 1);
    std::vector<VectorRow> copy = rows;
    PreparedRows want = prepare_rows(std::move(copy));
    PreparedRows got = std::move(gathered).take();
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.lengths, want.lengths);
    // An assert, since the loop below indexes both row lists by the same position.
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (std::size_t i = 0; i < got.rows.size(); ++i) {
      // Compares the paths behind the file numbers, so the two tables may number their files
      // differently.
      EXPECT_EQ(got.files[got.rows[i].file], want.files[want.rows[i].file]) << i;
      EXPECT_EQ(got.rows[i].line_start, want.rows[i].line_start) << i;
      EXPECT_EQ(got.rows[i].line_end, want.rows[i].line_end) << i;
    }
    EXPECT_EQ(got.files.size(), want.files.size());
    // Carries the comparison through to a finished shard. Of the eight rows only four have the
    // dimension 2 set by a.rs: a.rs, c.rs, zero.rs and the second row of b.rs.
    VectorShard from_gathered, from_rows;
    add_prepared_rows(from_gathered, std::move(got));
    add_rows(from_rows, rows);
    EXPECT_EQ(entries_of(from_gathered), entries_of(from_rows));
    EXPECT_EQ(from_gathered.data, from_rows.data);
  }
  // The block size has a default, and taking from a gatherer that was given no rows yields empty
  // data.
  EXPECT_TRUE(GatheredRows().empty());
  EXPECT_TRUE(GatheredRows().take().data.empty());
}

TEST(SearchShard, EmptyCasesGiveNoHits) {
  VectorShard s = axis_shard("f", 3, 4);
  VectorShard empty;
  struct Case {
    const char* name;
    const VectorShard* shard;
    std::vector<float> query;
    std::size_t k;
  };
  // The filled shard has dimension 4, so queries of 3 and 5 floats are both mismatches. They must
  // give no hits rather than score a part of the vector or read past its end.
  const std::vector<Case> cases = {
      {"empty shard", &empty, {1, 0, 0, 0}, 5},
      {"empty query", &s, {}, 5},
      {"k zero", &s, {1, 0, 0, 0}, 0},
      {"shorter query", &s, {1, 0, 0}, 5},
      {"longer query", &s, {1, 0, 0, 0, 0}, 5},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(search_shard(*c.shard, c.query, c.k), IsEmpty()) << c.name;
  }
}

TEST(SearchShard, DimensionMismatchWarnsOnce) {
  LogCapture cap;
  VectorShard s = axis_shard("f", 3, 4);
  EXPECT_THAT(search_shard(s, std::vector<float>{1, 0}, 3), IsEmpty());
  const std::string logs = cap.take();
  // One warning for the whole search, although the shard has three rows.
  EXPECT_EQ(count_of(logs, "query dimension differs"), 1);
  EXPECT_THAT(logs, HasSubstr("expected=4"));
  EXPECT_THAT(logs, HasSubstr("got=2"));
}

TEST(SearchShard, OrderScoresAndK) {
  VectorShard s;
  add_rows(s, std::vector<VectorRow>{row("low", 1, 1, {0, 1}), row("high", 2, 2, {1, 0}),
                                     row("mid", 3, 3, {1, 1}), row("neg", 4, 4, {-1, 0})});
  const std::vector<float> q{2, 0};  // normalised to (1, 0)
  struct Case {
    std::size_t k;
    std::vector<std::string> files;
  };
  // Against the query (1, 0) the scores are high 1, mid 1/√2 ≈ 0.707, low 0 and neg -1. A k above
  // the number of rows returns all four, and negative scores are not filtered out.
  for (const Case& c : std::vector<Case>{{1, {"high"}},
                                         {2, {"high", "mid"}},
                                         {4, {"high", "mid", "low", "neg"}},
                                         {100, {"high", "mid", "low", "neg"}}}) {
    auto hits = search_shard(s, q, c.k);
    EXPECT_EQ(files_of(hits), c.files) << "k=" << c.k;
  }
  auto hits = search_shard(s, q, 4);
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  EXPECT_NEAR(hits[1].score, std::sqrt(0.5f), 1e-6);
  EXPECT_FLOAT_EQ(hits[2].score, 0.0f);
  EXPECT_FLOAT_EQ(hits[3].score, -1.0f);
  EXPECT_EQ(hits[2].line_start, 1u);
  EXPECT_EQ(hits[0].line_end, 2u);
}

TEST(SearchShard, TiesKeepRowOrderAndZeroVectorsScoreZero) {
  VectorShard s;
  // t2 is normalised to (1, 0), so it ties with t1 at 1 despite its greater length. Both zero
  // vectors score 0, and each tied pair keeps the order in which it was added.
  add_rows(s, std::vector<VectorRow>{row("z1", 1, 1, {0, 0}), row("t1", 1, 1, {1, 0}),
                                     row("z2", 1, 1, {0, 0}), row("t2", 1, 1, {5, 0})});
  auto hits = search_shard(s, std::vector<float>{1, 0}, 4);
  EXPECT_EQ(files_of(hits), (std::vector<std::string>{"t1", "t2", "z1", "z2"}));
  EXPECT_FLOAT_EQ(hits[2].score, 0.0f);
  // A zero query has the right dimension, so it counts as a real query, unlike an empty one. Every
  // row scores 0, and the result is plain row order.
  auto zero_query = search_shard(s, std::vector<float>{0, 0}, 4);
  ASSERT_EQ(zero_query.size(), 4u);
  for (const auto& h : zero_query) EXPECT_FLOAT_EQ(h.score, 0.0f);
  EXPECT_EQ(files_of(zero_query), (std::vector<std::string>{"z1", "t1", "z2", "t2"}));
}

TEST(SearchShard, NaNScoresRankLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  VectorShard s;
  // Normalising turns both NaN rows into all NaN, so their scores are NaN. NaN compares false with
  // everything, so ranking with a bare less-than would give no consistent order. The first row is
  // one of them, which puts a NaN among the first candidates when k is 2.
  add_rows(s, std::vector<VectorRow>{row("nan1", 1, 1, {nan, 1}), row("good", 1, 1, {1, 0}),
                                     row("nan2", 1, 1, {1, nan}), row("neg", 1, 1, {-1, 0})});
  auto hits = search_shard(s, std::vector<float>{1, 0}, 4);
  EXPECT_EQ(files_of(hits), (std::vector<std::string>{"good", "neg", "nan1", "nan2"}));
  // Partial selection must not let a NaN displace a real score.
  EXPECT_EQ(files_of(search_shard(s, std::vector<float>{1, 0}, 2)),
            (std::vector<std::string>{"good", "neg"}));
}

TEST(SearchShard, LargeShardMatchesScalarScores) {
  // Enough rows for several parallel tasks and a dimension with a tail after the vector lanes.
  const std::size_t n = 3000, dim = 45;
  VectorShard s;
  std::vector<VectorRow> rows;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (std::size_t j = 0; j < dim; ++j) v[j] = std::sin(static_cast<float>(i * 31 + j * 7));
    rows.push_back(row("r" + std::to_string(i), 1, 1, v));
  }
  // Each row has the same length, so none is skipped, and row i of the shard is the row named r
  // followed by i. The reference loop below depends on that.
  add_rows(s, rows);
  std::vector<float> q(dim);
  for (std::size_t j = 0; j < dim; ++j) q[j] = std::cos(static_cast<float>(j));
  auto hits = search_shard(s, q, 10);
  ASSERT_EQ(hits.size(), 10u);
  std::vector<float> qn = q;
  // The reference scores have to repeat the search's own scaling of the query; the rows in s.data
  // are already normalised.
  normalize(qn);
  std::vector<std::pair<double, std::size_t>> expect;
  for (std::size_t i = 0; i < n; ++i) {
    double dot = 0;
    for (std::size_t j = 0; j < dim; ++j) dot += double(s.data[i * dim + j]) * qn[j];
    // The dot product is negated so that an ascending sort puts the best score first, and equal
    // scores fall back to the lower row index, as in the search.
    expect.emplace_back(-dot, i);
  }
  std::sort(expect.begin(), expect.end());
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(hits[i].file, "r" + std::to_string(expect[i].second)) << i;
    // The reference sums in double and the search returns float scores, so they agree only to
    // within rounding.
    EXPECT_NEAR(hits[i].score, -expect[i].first, 1e-5) << i;
  }
}

TEST(Kernel, ScoreRowsAndSumHandleTails) {
  // Covers lengths below, at and just past a multiple of common vector widths: 32 leaves no tail
  // at widths of 4, 8 or 16, 33 leaves one element, and 1 is all tail.
  for (std::size_t dim : {1u, 7u, 32u, 33u, 100u}) {
    std::vector<float> rows(3 * dim), q(dim);
    // Rows hold whole numbers from -2 to 2 and the query 0 to 2, so a product is at most 4 in size
    // and a sum at most 400. Floats represent these exactly, so the order in which vector lanes
    // add them cannot change the result.
    for (std::size_t j = 0; j < rows.size(); ++j) rows[j] = static_cast<float>(j % 5) - 2.0f;
    for (std::size_t j = 0; j < dim; ++j) q[j] = static_cast<float>(j % 3);
    std::vector<float> out(3);
    kernel::score_rows(rows.data(), 3, dim, q.data(), out.data());
    for (std::size_t r = 0; r < 3; ++r) {
      float expect = 0;
      for (std::size_t j = 0; j < dim; ++j) expect += rows[r * dim + j] * q[j];
      EXPECT_FLOAT_EQ(out[r], expect) << "dim=" << dim << " row=" << r;
    }
    float sum = 0;
    for (float x : rows) sum += x;
    EXPECT_FLOAT_EQ(kernel::sum_floats(rows.data(), rows.size()), sum) << dim;
  }
}

TEST(RemoveFile, SwapRemoveKeepsRowsWithTheirEntries) {
  VectorShard s;
  // The two rows of a sit apart, with another file between them and one after. Taking them out by
  // swaps moves c from the end to the front, so a vector not moved along with its entry would show
  // up below.
  add_rows(s, std::vector<VectorRow>{row("a", 1, 1, {1, 0, 0}), row("b", 2, 2, {0, 1, 0}),
                                     row("a", 3, 3, {1, 0, 0}), row("c", 4, 4, {0, 0, 1})});
  remove_file(s, "a");
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(s.data.size(), 6u);
  expect_own_files(s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const float* r = s.data.data() + i * 3;
    const std::vector<float> got(r, r + 3);
    if (s.file_of(i) == "b") {
      EXPECT_THAT(got, ElementsAre(0, 1, 0));
    } else {
      EXPECT_THAT(got, ElementsAre(0, 0, 1));
    }
  }
  EXPECT_THAT(files_of(s), ::testing::UnorderedElementsAre("b", "c"));
  // Removing a path that the shard does not hold changes nothing.
  remove_file(s, "missing");
  EXPECT_EQ(s.size(), 2u);
  remove_file(s, "b");
  remove_file(s, "c");
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.files.empty());
  // Once the last row goes, the dimension is released with it, so the next rows may fix a new one;
  // the five-float row added below would otherwise be skipped as a mismatch.
  EXPECT_EQ(s.dim, 0u);
  EXPECT_TRUE(s.data.empty());
  add_rows(s, std::vector<VectorRow>{row("d", 1, 1, {1, 2, 3, 4, 5})});
  EXPECT_EQ(s.dim, 5u);
  EXPECT_EQ(s.size(), 1u);
  expect_own_files(s);
}

// The rows in the order a swap-remove of one row at a time leaves them (the last row takes the
// place of each removed one), which is the order searches break ties by.
std::vector<VectorEntry> swap_removed(std::vector<VectorEntry> rows, const std::set<std::string>& gone) {
  std::size_t i = 0;
  while (i < rows.size()) {
    if (!gone.contains(rows[i].file)) {
      ++i;
      continue;
    }
    // The index stays put after the swap, because the row just moved in may belong to a removed
    // file too and has to be tested. If the removed row is itself the last one, it is assigned to
    // itself and then popped.
    rows[i] = rows.back();
    rows.pop_back();
  }
  return rows;
}

// One pass removing several files leaves the rows that removing them one at a time leaves, each
// row still beside its own entry, in the order of a swap-remove.
TEST(RemoveFiles, ManyFilesInOnePass) {
  VectorShard s;
  std::vector<VectorRow> rows;
  // Files f0 to f4 get six rows each, f5 and f6 five, all interleaved. The line number and the
  // ratio of the two floats differ from row to row, so an entry paired with another row's vector
  // can be told apart.
  for (int i = 0; i < 40; ++i) {
    rows.push_back(row("f" + std::to_string(i % 7), i, i, {float(i + 1), 1.0f}));
  }
  add_rows(s, rows);
  struct Case {
    const char* name;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {"f3"}},
      {"several, one absent", {"f0", "f6", "nope", "f2"}},
      {"repeated", {"f1", "f1"}},
      {"all", {"f0", "f1", "f2", "f3", "f4", "f5", "f6"}},
  };
  // A row as (file, line, first float): removal must keep them together.
  auto rows_of = [](const VectorShard& shard) {
    std::vector<std::tuple<std::string, std::uint32_t, float>> out;
    for (std::size_t i = 0; i < shard.size(); ++i) {
      out.emplace_back(shard.file_of(i), shard.rows[i].line_start, shard.data[i * shard.dim]);
    }
    // Sorted because removing file by file may leave another order than one pass does; here only
    // the set of rows has to match.
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorShard one_pass = s;
    remove_files(one_pass, c.files);
    VectorShard per_file = s;
    for (const auto& f : c.files) remove_file(per_file, f);
    EXPECT_EQ(rows_of(one_pass), rows_of(per_file));
    // The exact order is checked separately against the model. Its set folds the repeated name
    // into one, and an absent name matches no row.
    EXPECT_EQ(entries_of(one_pass), swap_removed(entries_of(s), {c.files.begin(), c.files.end()}));
    expect_own_files(one_pass);
    EXPECT_EQ(one_pass.dim, per_file.dim);
    // Also holds after all files are removed, when the row count, the dimension and the data size
    // must all be 0.
    EXPECT_EQ(one_pass.data.size(), one_pass.size() * one_pass.dim);
  }
}

TEST(RemoveUnderPath, RemovesTheRootAndWhatLiesBelow) {
  // The root may come with or without a trailing separator, and a file below it may use either
  // slash. C:\repo2 only shares the leading text, and the lower-case drive is a different path
  // because the comparison is case-sensitive, so both stay.
  for (const char* root : {"C:\\repo", "C:\\repo\\"}) {
    VectorShard s;
    add_rows(s, std::vector<VectorRow>{
                    row("C:\\repo", 1, 1, {1}), row("C:\\repo\\a.rs", 1, 1, {1}),
                    row("C:\\repo2\\c.rs", 1, 1, {1}), row("C:\\repo/b.rs", 1, 1, {1}),
                    row("c:\\repo\\a.rs", 1, 1, {1})});
    remove_under_path(s, root);
    EXPECT_THAT(files_of(s), ::testing::UnorderedElementsAre("C:\\repo2\\c.rs", "c:\\repo\\a.rs"))
        << root;
    expect_own_files(s);
  }
}

// Shards of 10 floats (40 bytes) each.
VectorShard shard40(const std::string& f) {
  VectorShard s;
  add_rows(s, std::vector<VectorRow>{row(f, 1, 1, std::vector<float>(10, 1.0f))});
  return s;
}

TEST(VectorIndex, InstallReplacesAndEmptyShardRemoves) {
  // A cap of 0 means no limit, as the first eviction case also shows.
  VectorIndex idx(0);
  idx.install_shard("r", shard40("a"));
  idx.install_shard("r", shard40("b"));
  ASSERT_TRUE(idx.is_resident("r"));
  EXPECT_THAT(files_of(*idx.shard("r")), ElementsAre("b"));
  idx.install_shard("r", VectorShard{});
  EXPECT_FALSE(idx.is_resident("r"));
  // Installing an empty shard under a key that was not resident must not create an entry for it.
  idx.install_shard("other", VectorShard{});
  EXPECT_FALSE(idx.is_resident("other"));
  EXPECT_THAT(idx.resident_keys(), IsEmpty());
}

TEST(VectorIndex, StampsAreFreshAndGrow) {
  VectorIndex idx(0);
  idx.install_shard("a", shard40("x"));
  idx.install_shard("b", shard40("x"));
  EXPECT_LT(idx.last_used("a"), idx.last_used("b"));
  // A search counts as a use, so a overtakes b, which was installed later.
  idx.search_resident_shards(std::vector<float>(10, 1.0f), 1, std::string("a"));
  EXPECT_GT(idx.last_used("a"), idx.last_used("b"));
  // 0 is the stamp reported for a key that is not resident.
  EXPECT_EQ(idx.last_used("missing"), 0u);
}

TEST(VectorIndex, EvictionUnderTheCap) {
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<std::string> protected_keys;
    bool search_a_before_d;  // searching a makes it the most recently used
    std::vector<std::string> resident_after;
  };
  // Each shard counts as 40 bytes, so four make 160. Under a cap of 120 the fourth install has to
  // drop one shard, the least recently used that is not protected. The new shard stays even when
  // it alone exceeds the cap: with a cap of 10 and b protected, b and d remain at 80 bytes.
  const std::vector<Case> cases = {
      {"no cap", 0, {}, false, {"a", "b", "c", "d"}},
      {"cap of three shards drops the oldest", 120, {}, false, {"b", "c", "d"}},
      {"search refreshes", 120, {}, true, {"a", "c", "d"}},
      {"protected stays", 120, {"a"}, false, {"a", "c", "d"}},
      {"cap below the new shard keeps only it", 10, {}, false, {"d"}},
      {"cap below, protected kept over the cap", 10, {"b"}, false, {"b", "d"}},
      {"exact fit", 160, {}, false, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    VectorIndex idx(c.cap);
    idx.install_shard("a", shard40("x"), c.protected_keys);
    idx.install_shard("b", shard40("x"), c.protected_keys);
    idx.install_shard("c", shard40("x"), c.protected_keys);
    if (c.search_a_before_d) {
      idx.search_resident_shards(std::vector<float>(10, 1.0f), 1, std::nullopt);
      // Makes a the newest, so b must be the one to go when d arrives.
      idx.search_resident_shards(std::vector<float>(10, 1.0f), 1, std::string("a"));
    }
    idx.install_shard("d", shard40("x"), c.protected_keys);
    EXPECT_EQ(idx.resident_keys(), c.resident_after) << c.name;
    // The bound holds only without protected keys, which may keep the total above the cap. The 40
    // allows for the newest shard, which stays even if the cap is smaller than it.
    if (c.cap != 0 && c.protected_keys.empty()) {
      EXPECT_LE(idx.resident_bytes(), std::max<std::uint64_t>(c.cap, 40)) << c.name;
    }
  }
}

TEST(VectorIndex, ReplaceRepoShard) {
  VectorIndex idx(0);
  const std::vector<VectorRow> rows{row("a", 1, 2, {1, 0}), row("b", 3, 4, {0, 1})};
  idx.replace_repo_shard("r", rows);
  EXPECT_THAT(files_of(*idx.shard("r")), ElementsAre("a", "b"));
  // Rows without a vector produce an empty shard, and installing that removes the resident one.
  const std::vector<VectorRow> no_vectors{row("a", 1, 2, {})};
  idx.replace_repo_shard("r", no_vectors);
  EXPECT_FALSE(idx.is_resident("r"));
}

TEST(VectorIndex, UpdateRepoFiles) {
  VectorIndex idx(0);
  const std::vector<VectorRow> rows{row("a", 1, 2, {1, 0}), row("b", 3, 4, {0, 1}),
                                    row("a", 5, 6, {1, 1})};
  idx.replace_repo_shard("r", rows);
  const std::uint64_t before = idx.last_used("r");

  const std::vector<std::string> drop_a{"a"};
  // Both rows of a go and b stays, so the shard's dimension is still 2: c fits, while d with three
  // floats is skipped.
  const std::vector<VectorRow> new_rows{row("c", 1, 1, {1, 0}), row("d", 1, 1, {1, 0, 0})};
  idx.update_repo_files("r", drop_a, new_rows);
  EXPECT_THAT(files_of(*idx.shard("r")), ::testing::UnorderedElementsAre("b", "c"));
  EXPECT_GT(idx.last_used("r"), before);

  // Not resident: nothing is installed, the next search loads the full shard instead.
  idx.update_repo_files("absent", drop_a, new_rows);
  EXPECT_FALSE(idx.is_resident("absent"));
  idx.update_repo_files("absent", {}, {});
  EXPECT_FALSE(idx.is_resident("absent"));

  // Removing every file drops the shard.
  const std::vector<std::string> all{"b", "c"};
  idx.update_repo_files("r", all, {});
  EXPECT_FALSE(idx.is_resident("r"));
}

TEST(VectorIndex, UpdateWithPreparedRows) {
  VectorIndex idx(0);
  const std::vector<VectorRow> rows{row("a", 1, 2, {1, 0}), row("b", 3, 4, {0, 1}),
                                    row("c", 5, 6, {1, 1})};
  idx.replace_repo_shard("r", rows);
  const std::uint64_t before = idx.last_used("r");
  const std::uint64_t epoch = idx.write_epoch("r");
  const std::vector<std::string> drop{"a", "c"};
  // Only b survives the drop. The vector of d is normalised to (0, 1), the same as b's, so the
  // data check below does not depend on row order, and e is skipped for its length.
  idx.update_repo_files_prepared("r", drop, prepare_rows({row("d", 1, 1, {0, 3}), row("e", 1, 1, {1, 0, 0})}));
  EXPECT_THAT(files_of(*idx.shard("r")), ::testing::UnorderedElementsAre("b", "d"));
  EXPECT_THAT(idx.shard("r")->data, ElementsAre(0.0f, 1.0f, 0.0f, 1.0f));
  EXPECT_GT(idx.last_used("r"), before);
  EXPECT_GT(idx.write_epoch("r"), epoch);
  // Not resident: left alone, and still a write.
  const std::uint64_t absent_epoch = idx.write_epoch("absent");
  idx.update_repo_files_prepared("absent", drop, prepare_rows({row("d", 1, 1, {0, 3})}));
  EXPECT_FALSE(idx.is_resident("absent"));
  EXPECT_GT(idx.write_epoch("absent"), absent_epoch);
}

TEST(VectorIndex, UpdateEvictsOthersOverTheCap) {
  VectorIndex idx(80);
  idx.install_shard("a", shard40("x"));
  idx.install_shard("b", shard40("x"));
  const std::vector<VectorRow> more{row("y", 1, 1, std::vector<float>(10, 2.0f))};
  // The two shards fit the cap of 80 exactly. The new row takes b to 80 bytes and the total to
  // 120, so a is evicted, and the shard just updated is kept.
  idx.update_repo_files("b", {}, more);
  EXPECT_EQ(idx.resident_keys(), (std::vector<std::string>{"b"}));
}

// A removal drops the removed repository's shard and every shard that held a row under its path
// (which would otherwise read as complete without them); other shards keep their rows and stamps.
TEST(VectorIndex, RemoveRepoPath) {
  struct Case {
    std::string removed;
    std::vector<std::string> resident_after;
  };
  // Paths match by whole components. Removing /w/repo/sub also drops /w and /w/repo, since each
  // holds the row of sub/c.rs, whereas /w/rep is merely a text prefix of other paths and drops
  // nothing.
  const std::vector<Case> cases = {
      // The inner repository's rows all lie under the removed path, the outer one holds one.
      {"/w/repo", {"/w/repo2", "/x"}},
      // Removing the inner one: the outer shard held rows of it, so it goes too.
      {"/w/repo/sub", {"/w/repo2", "/x"}},
      {"/w/repo/", {"/w/repo2", "/x"}},
      {"/w", {"/x"}},
      {"/w/rep", {"/w", "/w/repo", "/w/repo/sub", "/w/repo2", "/x"}},
      {"/nowhere", {"/w", "/w/repo", "/w/repo/sub", "/w/repo2", "/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    VectorIndex idx(0);
    idx.replace_repo_shard("/w", std::vector<VectorRow>{row("/w/repo/a.rs", 1, 1, {1}),
                                                        row("/w/repo/sub/c.rs", 1, 1, {1}),
                                                        row("/w/other/b.rs", 1, 1, {1})});
    idx.replace_repo_shard("/w/repo", std::vector<VectorRow>{row("/w/repo/a.rs", 1, 1, {1}),
                                                             row("/w/repo/sub/c.rs", 1, 1, {1})});
    idx.replace_repo_shard("/w/repo/sub", std::vector<VectorRow>{row("/w/repo/sub/c.rs", 1, 1, {1})});
    idx.replace_repo_shard("/w/repo2", std::vector<VectorRow>{row("/w/repo2/c.rs", 1, 1, {1})});
    idx.replace_repo_shard("/x", std::vector<VectorRow>{row("/x/d.rs", 1, 1, {1})});
    // Records the stamp and files of each shard before the removal, to compare with those that
    // stay.
    std::map<std::string, std::pair<std::uint64_t, std::vector<std::string>>> before;
    for (const auto& key : idx.resident_keys()) before[key] = {idx.last_used(key), files_of(*idx.shard(key))};
    idx.remove_repo_path(c.removed);
    EXPECT_EQ(idx.resident_keys(), c.resident_after);
    for (const auto& key : idx.resident_keys()) {
      // Checking the survivors for matching rows must not count as a use, or a removal would
      // disturb the eviction order.
      EXPECT_EQ(idx.last_used(key), before[key].first) << key;
      EXPECT_EQ(files_of(*idx.shard(key)), before[key].second) << key;
    }
  }
}

// A shard that no longer holds a row under the removed path (its rows there went with an update)
// stays resident.
TEST(VectorIndex, RemoveRepoPathLooksAtTheRowsHeldNow) {
  VectorIndex idx(0);
  idx.replace_repo_shard("/w",
                         std::vector<VectorRow>{row("/w/repo/a.rs", 1, 1, {1}), row("/w/b.rs", 1, 1, {1})});
  idx.update_repo_files("/w", std::vector<std::string>{"/w/repo/a.rs"}, {});
  // The update must also take the removed path out of the file table. If it lingered there, a
  // removal that consults the table would take /w for a shard that still holds rows under /w/repo.
  expect_own_files(*idx.shard("/w"));
  idx.remove_repo_path("/w/repo");
  ASSERT_TRUE(idx.is_resident("/w"));
  EXPECT_THAT(files_of(*idx.shard("/w")), ElementsAre("/w/b.rs"));
}

// The shard that an install replaces or removes comes back to the caller, to be freed after its lock.
TEST(VectorIndex, InstallReturnsTheShardItReplaces) {
  VectorIndex idx(0);
  // Nothing was resident under the key yet, so an empty shard comes back.
  EXPECT_TRUE(idx.install_shard("r", shard40("a")).empty());
  VectorShard replaced = idx.install_shard("r", shard40("b"));
  EXPECT_THAT(files_of(replaced), ElementsAre("a"));
  VectorShard removed = idx.install_shard("r", VectorShard{});
  EXPECT_THAT(files_of(removed), ElementsAre("b"));
  EXPECT_FALSE(idx.is_resident("r"));
}

TEST(VectorIndex, SearchResidentShards) {
  VectorIndex idx(0);
  idx.replace_repo_shard("r1", std::vector<VectorRow>{row("r1a", 1, 1, {1, 0}),
                                                      row("r1b", 1, 1, {0, 1})});
  idx.replace_repo_shard("r2", std::vector<VectorRow>{row("r2a", 1, 1, {1, 1}),
                                                      row("r2b", 1, 1, {1, 0})});
  const std::vector<float> q{1, 0};
  const std::vector<std::string> wanted{"r2", "gone", "r1", "also-gone"};

  // Hits from both shards are merged into one ranking: r1a and r2b score 1, r2a about 0.707, and
  // r1b at 0 falls outside k. The tie puts r1a first although the wanted list names r2 before r1,
  // while missing keys follow the order of that list.
  auto all = idx.search_resident_shards(q, 3, std::nullopt, wanted);
  EXPECT_EQ(files_of(all.hits), (std::vector<std::string>{"r1a", "r2b", "r2a"}));
  EXPECT_EQ(all.missing, (std::vector<std::string>{"gone", "also-gone"}));

  // Naming a repository restricts the search to it and sets the wanted list aside, so the absent
  // keys in that list are not reported.
  auto one = idx.search_resident_shards(q, 5, std::string("r2"), wanted);
  EXPECT_EQ(files_of(one.hits), (std::vector<std::string>{"r2b", "r2a"}));
  EXPECT_THAT(one.missing, IsEmpty());

  // The named repository is reported as missing, which tells the caller what to load, and again
  // the wanted list plays no part.
  auto absent = idx.search_resident_shards(q, 5, std::string("nope"), wanted);
  EXPECT_THAT(absent.hits, IsEmpty());
  EXPECT_EQ(absent.missing, (std::vector<std::string>{"nope"}));

  auto none = idx.search_resident_shards(q, 0, std::nullopt);
  EXPECT_THAT(none.hits, IsEmpty());
}

TEST(VectorIndex, WriteEpochRejectsStaleInstalls) {
  struct Case {
    const char* name;
    // Stands for whatever other callers do between reading the epoch and installing the loaded
    // shard.
    void (*between)(VectorIndex&);
    bool installed;
  };
  // Only writes to r make the loaded shard stale. An update or a removal counts even when r is not
  // resident, while writes to q and p leave the epoch of r alone. In the last case q and p fill
  // the cap of 80, so installing r has to succeed by making room.
  const std::vector<Case> cases = {
      {"nothing in between", [](VectorIndex&) {}, true},
      {"fresher install", [](VectorIndex& i) { i.install_shard("r", shard40("fresh")); }, false},
      {"update of a non-resident shard",
       [](VectorIndex& i) { i.update_repo_files("r", std::vector<std::string>{"f"}, {}); }, false},
      {"removal of the repository", [](VectorIndex& i) { i.remove_repo_path("r"); }, false},
      {"another repository written", [](VectorIndex& i) { i.install_shard("q", shard40("x")); }, true},
      {"eviction is not a write",
       [](VectorIndex& i) {
         i.install_shard("q", shard40("x"));
         i.install_shard("p", shard40("x"));
       },
       true},
  };
  for (const Case& c : cases) {
    VectorIndex idx(80);
    // Read before the load begins, so that any write to r from here on is noticed at install time.
    const std::uint64_t epoch = idx.write_epoch("r");
    c.between(idx);
    const bool done = idx.install_shard_if_current("r", shard40("stale"), epoch);
    EXPECT_EQ(done, c.installed) << c.name;
    const VectorShard* s = idx.shard("r");
    if (c.installed) {
      ASSERT_NE(s, nullptr) << c.name;
      // A refused install must leave the index as it was: either r is still not resident, or it
      // holds the fresher shard put there in between.
      EXPECT_THAT(files_of(*s), ElementsAre("stale")) << c.name;
    } else if (s != nullptr) {
      EXPECT_THAT(files_of(*s), ElementsAre("fresh")) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::vector
