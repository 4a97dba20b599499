// The id of a repository in API paths, written out here so the tests do not take it from the
// server they check.
#pragma once

#include <string>

namespace orvane::testing {

// The URL-safe base64 form (no padding) of a repository path: its id in API paths.
inline std::string repo_id_of(const std::string& path) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : path) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(a[(acc >> bits) & 63]);
    }
  }
  if (bits) out.push_back(a[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace orvane::testing
