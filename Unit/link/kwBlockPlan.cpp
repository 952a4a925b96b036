#include "link/kwBlockPlan.h"

#include <algorithm>
#include <array>

namespace verdanix {

namespace {
// The lengths of the last 31 requests.
class TRecentLengths {
public:
  bool has(int length) const { return count_[size_t(length)] > 0; }
  void add(int length) {
    ++count_[size_t(length)];
    last_.push_back(length);
    if (int(last_.size()) > kDistinctLengths - 1) {
      --count_[size_t(last_[last_.size() - kDistinctLengths])];
    }
  }
  // Whether `next` would be free after `length` were added.
  bool freeAfter(int length, int next) const {
    if (next == length) return false;
    if (!has(next)) return true;
    // The oldest of the 31 leaves the window when `length` comes in.
    return int(last_.size()) >= kDistinctLengths - 1 && last_[last_.size() - (kDistinctLengths - 1)] == next &&
           count_[size_t(next)] == 1;
  }

private:
  std::array<int, kMaxBlock + 1> count_{};
  std::vector<int> last_;
};

// The inner boundaries a plan must keep away from (those of the first reading), sorted.
class TAvoid {
public:
  explicit TAvoid(std::vector<int> at) : at_(std::move(at)) {}
  bool hits(int position) const { return std::binary_search(at_.begin(), at_.end(), position); }

private:
  std::vector<int> at_;
};

// The longest length for the block at `a` that keeps the rules; `strict` false drops the rule
// of distinct lengths (a size that leaves no choice).
int chooseLength(int a, int end, const TRecentLengths& recent, const TAvoid& avoid, bool strict) {
  const int rest = end - a;
  for (int n = std::min(kMaxBlock, rest); n >= 1; --n) {
    if (strict && recent.has(n)) continue;
    if (n < rest && avoid.hits(a + n)) continue;
    // A tail that fits one block is the last block, which must keep the rules too; a longer
    // one is planned by the steps after this.
    const int tail = rest - n;
    if (tail > 0 && tail <= kMaxBlock && strict && !recent.freeAfter(n, tail)) continue;
    return n;
  }
  return 0;
}

std::vector<TBlock> planAvoiding(int start, int end, int firstLength, const TAvoid& avoid) {
  std::vector<TBlock> plan;
  TRecentLengths recent;
  for (int a = start; a < end;) {
    int n = plan.empty() && firstLength > 0 ? firstLength : chooseLength(a, end, recent, avoid, true);
    if (n == 0) n = chooseLength(a, end, recent, avoid, false);
    if (n == 0) n = std::min(kMaxBlock, end - a);
    plan.push_back({a, n});
    recent.add(n);
    a += n;
  }
  return plan;
}
}  // namespace

std::vector<TBlock> blockPlan(int start, int end, int phase) {
  if (end <= start) return {};
  const TAvoid none({});
  if (phase == 0) return planAvoiding(start, end, 0, none);
  std::vector<int> boundaries;
  for (const TBlock& b : planAvoiding(start, end, 0, none))
    if (b.start > start) boundaries.push_back(b.start);
  // A range of one block gets a boundary of its own: a first block shorter than the rest.
  const int total = end - start;
  const int first = total <= kMaxBlock ? std::max(1, std::min(128, (total - 1) / 2)) : 0;
  return planAvoiding(start, end, first, TAvoid(std::move(boundaries)));
}

}  // namespace verdanix
