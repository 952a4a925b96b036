#include "link/kwBlockPlan.h"

#include <algorithm>
#include <array>
#include <utility>

namespace verdanix {

namespace {
// The lengths asked so far, and how many of the last 31 asked each length.
class TRecentLengths {
public:
  bool has(int length) const { return count_[size_t(length)] > 0; }
  void push(int length) {
    ++count_[size_t(length)];
    asked_.push_back(length);
    if (asked_.size() >= size_t(kDistinctLengths)) --count_[size_t(asked_[asked_.size() - kDistinctLengths])];
  }
  void pop() {
    if (asked_.size() >= size_t(kDistinctLengths)) ++count_[size_t(asked_[asked_.size() - kDistinctLengths])];
    --count_[size_t(asked_.back())];
    asked_.pop_back();
  }
  // Whether `next` would be free after `length` were asked.
  bool freeAfter(int length, int next) {
    push(length);
    const bool free = !has(next);
    pop();
    return free;
  }

private:
  std::array<int, kMaxBlock + 1> count_{};
  std::vector<int> asked_;
};

// What the requests of the readings before keep a plan from: their boundaries inside a range,
// and asking one of them again.
class TEarlier {
public:
  explicit TEarlier(const std::vector<TBlock>& before) {
    for (const TBlock& b : before) {
      boundaries_.push_back(b.start);
      boundaries_.push_back(b.end());
      requests_.push_back({b.start, b.length});
    }
    std::sort(boundaries_.begin(), boundaries_.end());
    std::sort(requests_.begin(), requests_.end());
  }
  bool boundary(int position) const { return std::binary_search(boundaries_.begin(), boundaries_.end(), position); }
  bool asked(int start, int length) const {
    return std::binary_search(requests_.begin(), requests_.end(), std::make_pair(start, length));
  }

private:
  std::vector<int> boundaries_;
  std::vector<std::pair<int, int>> requests_;
};

// How a range is planned. Each block takes the longest length that keeps the rules, first among
// those that leave a tail one free block can take. The last blocks of a range (its last three
// blocks' worth, where the range's end and the boundaries of the readings before leave few
// ways) are searched: where a choice leads to no way on, it is taken back for the next one,
// within a budget of steps.
class TRangePlanner {
public:
  TRangePlanner(TRecentLengths& recent, const TEarlier& earlier) : recent_(recent), earlier_(earlier) {}

  // Appends the blocks of `range` to `plan`. Where no way keeps every rule, a block is as long
  // as the rule of boundaries allows, and keeps that rule where it can.
  void plan(const TBlock& range, std::vector<TBlock>& plan) {
    int a = range.start;
    for (int tried = 0; range.end() - a > kSearched; tried = 0) a = take(a, nextLength(a, range.end(), tried), plan);
    if (search(a, range.end(), plan)) return;
    while (a < range.end()) {
      int tried = 0, n = nextLength(a, range.end(), tried);
      a = take(a, n > 0 ? n : fallbackLength(a, range.end()), plan);
    }
  }

private:
  static constexpr int kSearched = 3 * kMaxBlock;
  static constexpr int kBudget = 4000;
  TRecentLengths& recent_;
  const TEarlier& earlier_;

  int take(int a, int n, std::vector<TBlock>& plan) {
    plan.push_back({a, n});
    recent_.push(n);
    return a + n;
  }
  // The blocks of [a, end) that keep every rule, appended; false (nothing appended) when the
  // budget runs out first or there are none.
  bool search(int a, int end, std::vector<TBlock>& plan) {
    struct Step {
      int at, tried;  // the block's start, and how many of its candidates were tried
    };
    std::vector<Step> steps{{a, 0}};
    for (int budget = kBudget; budget > 0 && !steps.empty(); --budget) {
      Step& s = steps.back();
      if (s.at == end) {
        for (size_t i = 0; i + 1 < steps.size(); ++i) plan.push_back({steps[i].at, steps[i + 1].at - steps[i].at});
        return true;
      }
      const int n = nextLength(s.at, end, s.tried);
      if (n > 0) {
        recent_.push(n);
        steps.push_back({s.at + n, 0});
        continue;
      }
      steps.pop_back();
      if (!steps.empty()) recent_.pop();
    }
    for (size_t i = 1; i < steps.size(); ++i) recent_.pop();
    return false;
  }
  // The next candidate for the block at `a` (a range ending at `end`) that keeps the rules, 0
  // when none is left; `tried` counts the candidates looked at so far. They come in three
  // rounds, each from the longest length down: those that leave a tail one free block can take,
  // both at least 32 bytes long (short lengths are kept for short ranges, and every block of a
  // larger range can be split by a later reading); those whose tail one free block can take;
  // the rest.
  int nextLength(int a, int end, int& tried) {
    const int rest = end - a, longest = std::min(kMaxBlock, rest);
    while (tried < 3 * longest) {
      const int round = tried / longest, n = longest - tried % longest;
      ++tried;
      if (!keeps(a, n, rest)) continue;
      const int tail = rest - n;
      const bool tailFits = tail == 0 || tail > kMaxBlock || recent_.freeAfter(n, tail);
      const bool sizable = n >= kDistinctLengths && (tail == 0 || tail >= kDistinctLengths);
      if (round == (tailFits && sizable ? 0 : tailFits ? 1 : 2)) return n;
    }
    return 0;
  }
  bool keeps(int a, int n, int rest) const {
    return !recent_.has(n) && (n == rest || !earlier_.boundary(a + n)) && !earlier_.asked(a, n);
  }
  // Where the sizes leave no plan that keeps every rule: the longest length that keeps the rule
  // of boundaries and asks no earlier request again, else the longest of all.
  int fallbackLength(int a, int end) const {
    const int rest = end - a;
    for (int n = std::min(kMaxBlock, rest); n >= 1; --n)
      if ((n == rest || !earlier_.boundary(a + n)) && !earlier_.asked(a, n)) return n;
    return std::min(kMaxBlock, rest);
  }
};
}  // namespace

std::vector<TBlock> blockPlan(const std::vector<TBlock>& ranges, const std::vector<TBlock>& before) {
  TRecentLengths recent;
  for (size_t i = before.size() > size_t(kDistinctLengths - 1) ? before.size() - (kDistinctLengths - 1) : 0;
       i < before.size(); ++i)
    recent.push(std::clamp(before[i].length, 1, kMaxBlock));
  const TEarlier earlier(before);
  TRangePlanner planner(recent, earlier);
  std::vector<TBlock> plan;
  for (const TBlock& range : ranges) planner.plan(range, plan);
  return plan;
}

std::vector<TBlock> blockPlan(int start, int end, int phase) {
  if (end <= start) return {};
  const std::vector<TBlock> range{{start, end - start}};
  if (phase == 0) return blockPlan(range);
  return blockPlan(range, blockPlan(range));
}

}  // namespace verdanix
