/*
 * Serves deterministic embeddings and lets a test replace them with errors, odd entry counts,
 * reordered entries or raw bodies. handle passes each request to check_shape, which fills the
 * record as it validates, then under mu_ stores the record and takes a fixed status or the next
 * script. The body is built after the lock is released, from local copies. A test can call
 * vector_for itself to get the vector it should receive.
 */
#include "tests/fakes/fake_voyage.h"

#include <nlohmann/json.hpp>

namespace orvane::fakes {

using nlohmann::ordered_json;

FakeVoyage::FakeVoyage(Options options, std::uint16_t port)
    : options_(std::move(options)), server_([this](const FakeRequest& r) { return handle(r); }, port) {}

void FakeVoyage::set_key_status(const std::string& key, int status, std::string body) {
  std::lock_guard lock(mu_);
  key_status_[key] = {status, std::move(body)};
}

void FakeVoyage::clear_key_status(const std::string& key) {
  std::lock_guard lock(mu_);
  key_status_.erase(key);
}

void FakeVoyage::push(Script script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
}

void FakeVoyage::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<FakeVoyage::Received> FakeVoyage::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Hashes the text into a 64-bit state, then steps that state once per component; unsigned overflow
// just wraps. The steps do not depend on dim, so a shorter vector of the same text is a prefix of
// a longer one.
std::vector<float> FakeVoyage::vector_for(std::string_view text, std::size_t dim) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  std::vector<float> v(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    // Multiples of 1/64 in [-2, 2): exact in any float text form.
    v[i] = static_cast<float>(static_cast<int>((h >> 33) % 256) - 128) / 64.0f;
  }
  return v;
}

namespace {

std::string check_shape(const FakeRequest& req, const std::string& path, FakeVoyage::Received& rec) {
  if (req.method != "POST") return "method must be POST, got " + req.method;
  if (req.target != path) return "path must be " + path + ", got " + req.target;
  const std::string auth = req.header("Authorization");
  if (!auth.starts_with("Bearer ")) return "missing Bearer authorization";
  rec.key = auth.substr(7);
  if (req.header("Content-Type") != "application/json") {
    return "content type must be application/json, got " + req.header("Content-Type");
  }
  ordered_json body;
  try {
    body = ordered_json::parse(req.body);
  } catch (const std::exception& e) {
    return std::string("body is not JSON: ") + e.what();
  }
  if (body.dump() != req.body) return "body is not compact JSON";
  // The size check must come before the iterator steps below, which rely on three members being
  // there.
  if (!body.is_object() || body.size() != 3) return "body must have exactly three members";
  auto it = body.begin();
  if (it.key() != "model" || !it.value().is_string()) return "first member must be model";
  rec.model = it.value().get<std::string>();
  ++it;
  if (it.key() != "input" || !it.value().is_array()) return "second member must be input";
  for (const auto& t : it.value()) {
    if (!t.is_string()) return "input must hold strings";
    rec.input.push_back(t.get<std::string>());
  }
  ++it;
  if (it.key() != "input_type" || !it.value().is_string()) return "third member must be input_type";
  rec.input_type = it.value().get<std::string>();
  if (rec.input_type != "document" && rec.input_type != "query") return "bad input_type";
  return {};
}

}  // namespace

FakeResponse FakeVoyage::handle(const FakeRequest& req) {
  Received rec;
  rec.shape_error = check_shape(req, options_.path, rec);
  std::optional<std::pair<int, std::string>> fixed;
  std::optional<Script> script;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu_);
    delay = delay_;
    received_.push_back(rec);
    // Only well-shaped requests take a script, and a key with a fixed status leaves the scripts
    // for later requests.
    if (rec.shape_error.empty()) {
      if (auto it = key_status_.find(rec.key); it != key_status_.end()) {
        fixed = it->second;
      } else if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
  }
  if (!rec.shape_error.empty()) {
    return FakeResponse{400, {}, ordered_json{{"detail", rec.shape_error}}.dump()};
  }
  // Fixed statuses are answered without a delay argument, so set_delay has no effect on them.
  if (fixed) return FakeResponse{fixed->first, {}, fixed->second};
  // Without a script the defaults apply: status 200 and one entry per input. A script delay of 0
  // means the shared delay, not an immediate answer.
  Script s = script.value_or(Script{});
  if (s.delay.count() == 0) s.delay = delay;
  if (s.status != 200) return FakeResponse{s.status, {}, s.body, s.delay};
  // A raw body takes precedence over data_count and reverse_order, which matter only for the
  // generated body below.
  if (s.raw_body) return FakeResponse{200, {}, *s.raw_body, s.delay};

  const std::size_t count = s.data_count.value_or(rec.input.size());
  ordered_json data = ordered_json::array();
  for (std::size_t i = 0; i < count; ++i) {
    // With 3 entries reversed, idx runs 2, 1, 0, and each "index" still names the text its vector
    // belongs to. With 2 inputs and a data_count of 3, idx 2 has no input and uses the text
    // "extra2".
    const std::size_t idx = s.reverse_order ? count - 1 - i : i;
    const std::string text = idx < rec.input.size() ? rec.input[idx] : "extra" + std::to_string(idx);
    data.push_back(
        ordered_json{{"object", "embedding"}, {"embedding", vector_for(text, options_.dim)}, {"index", idx}});
  }
  ordered_json out{{"object", "list"},
                   {"data", std::move(data)},
                   {"model", rec.model},
                   {"usage", {{"total_tokens", rec.input.size()}}}};
  return FakeResponse{200, {}, out.dump(), s.delay};
}

}  // namespace orvane::fakes
