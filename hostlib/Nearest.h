// The nearest of a list of names to a word someone mistyped: for "unknown
// key" and "unknown option" messages that name what was probably meant.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace hostlib {

// Letters to change, add or drop to turn a into b, case aside (names are
// short: the plain two-row table is enough; a is cut at 64 letters).
inline size_t EditDistance(const std::string& a_text, const std::string& b_text) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string a = lower(a_text.substr(0, 64)), b = lower(b_text);
  std::vector<size_t> row(b.size() + 1), next(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(row, next);
  }
  return row[b.size()];
}

// The name nearest to `word` when it is a near miss (a slip of a few
// letters, or the name with something added or left off), else "".
inline std::string NearMiss(const std::string& word, const std::vector<std::string>& names) {
  std::string nearest;
  size_t best = std::string::npos;
  for (const auto& n : names) {
    size_t d = EditDistance(word, n);
    if (d < best) best = d, nearest = n;
  }
  if (nearest.empty()) return {};
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const bool prefix = lower(word).rfind(lower(nearest), 0) == 0 || lower(nearest).rfind(lower(word), 0) == 0;
  return best <= std::max<size_t>(2, nearest.size() / 3) || prefix ? nearest : std::string();
}

}  // namespace hostlib
