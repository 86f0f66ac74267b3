// A greedy t-wise covering array, deterministic: each new row starts from
// the first tuple not yet covered, then every other input takes, in order,
// the class that covers the most new tuples with the inputs already set
// (ties to the lowest class).
#include "BoardClasses.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace boardclasses {

namespace {

// Every combination of t inputs (ascending indexes), with a bitmap of its
// class tuples.
struct Combo {
  std::vector<unsigned> inputs;
  std::vector<uint8_t> covered;  // by mixed-radix index of the classes
  size_t left;
};

size_t TupleIndex(const Combo& c, const std::vector<unsigned>& k, const std::vector<unsigned>& row) {
  size_t index = 0;
  for (unsigned input : c.inputs) index = index * k[input] + row[input];
  return index;
}

std::vector<Combo> Combos(const std::vector<unsigned>& k, unsigned t) {
  std::vector<Combo> out;
  std::vector<unsigned> pick(t);
  std::iota(pick.begin(), pick.end(), 0u);
  const auto n = static_cast<unsigned>(k.size());
  if (t == 0 || t > n) return out;
  while (true) {
    size_t size = 1;
    for (unsigned input : pick) size *= k[input];
    out.push_back(Combo{pick, std::vector<uint8_t>(size, 0), size});
    int i = static_cast<int>(t) - 1;
    while (i >= 0 && pick[static_cast<unsigned>(i)] == n - t + static_cast<unsigned>(i)) --i;
    if (i < 0) break;
    ++pick[static_cast<unsigned>(i)];
    for (unsigned j = static_cast<unsigned>(i) + 1; j < t; ++j) pick[j] = pick[j - 1] + 1;
  }
  return out;
}

constexpr unsigned kUnset = ~0u;

}  // namespace

std::vector<std::vector<unsigned>> CoveringArray(const std::vector<unsigned>& k, unsigned t) {
  std::vector<Combo> combos = Combos(k, t);
  // For each input, the combos it takes part in.
  std::vector<std::vector<size_t>> of_input(k.size());
  for (size_t c = 0; c < combos.size(); ++c) {
    for (unsigned input : combos[c].inputs) of_input[input].push_back(c);
  }
  std::vector<std::vector<unsigned>> rows;
  size_t first = 0;  // combos before it are fully covered
  while (true) {
    while (first < combos.size() && combos[first].left == 0) ++first;
    if (first == combos.size()) break;
    std::vector<unsigned> row(k.size(), kUnset);
    // Seed: the first uncovered tuple of the first unfinished combo.
    const Combo& seed = combos[first];
    size_t index = static_cast<size_t>(std::find(seed.covered.begin(), seed.covered.end(), 0) - seed.covered.begin());
    for (size_t i = seed.inputs.size(); i-- > 0;) {
      row[seed.inputs[i]] = static_cast<unsigned>(index % k[seed.inputs[i]]);
      index /= k[seed.inputs[i]];
    }
    for (unsigned input = 0; input < k.size(); ++input) {
      if (row[input] != kUnset) continue;
      unsigned best = 0;
      size_t best_gain = 0;
      for (unsigned v = 0; v < k[input]; ++v) {
        row[input] = v;
        size_t gain = 0;
        for (size_t c : of_input[input]) {
          const Combo& combo = combos[c];
          bool complete =
              std::all_of(combo.inputs.begin(), combo.inputs.end(), [&](unsigned i) { return row[i] != kUnset; });
          if (complete && !combo.covered[TupleIndex(combo, k, row)]) ++gain;
        }
        if (gain > best_gain) best = v, best_gain = gain;
      }
      row[input] = best;
    }
    for (Combo& combo : combos) {
      uint8_t& bit = combo.covered[TupleIndex(combo, k, row)];
      if (!bit) bit = 1, --combo.left;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool Covers(const std::vector<std::vector<unsigned>>& rows, const std::vector<unsigned>& k, unsigned t) {
  std::vector<Combo> combos = Combos(k, t);
  for (Combo& combo : combos) {
    for (const auto& row : rows) combo.covered[TupleIndex(combo, k, row)] = 1;
    if (std::find(combo.covered.begin(), combo.covered.end(), 0) != combo.covered.end()) return false;
  }
  return true;
}

}  // namespace boardclasses
