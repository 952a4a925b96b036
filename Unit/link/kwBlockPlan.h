#pragma once
// The blocks in which the instrument's memory is read.
#include <vector>

namespace verdanix {

// One block request of a memory read: `length` bytes from `start`.
struct TBlock {
  int start;
  int length;
  int end() const { return start + length; }
};

// The longest block the instrument sends, and how many requests in a row ask different lengths.
constexpr int kMaxBlock = 256;
constexpr int kDistinctLengths = 32;

// The blocks in which `ranges` (in address order, apart from each other) are read, in order,
// after the readings whose requests `before` lists in the order they were asked. Their rules,
// where the sizes leave a choice at all:
// - every block is 1 to 256 bytes long and together they cover each range once;
// - no request asks a length that one of the 31 requests before it asked, those of `before`
//   included, so that a reply that comes twice, even in place of one that never came, fits no
//   other request;
// - no boundary inside a range falls on a boundary of a request of `before`, and no block is a
//   request of `before` again (a range that was one request is split), so that a block misread
//   one way by one request is read across its ends by another.
// Blocks are as long as those rules allow: the lengths go round 256 down to 225.
std::vector<TBlock> blockPlan(const std::vector<TBlock>& ranges, const std::vector<TBlock>& before = {});

// [start, end) in a first reading (phase 0), or in a second reading after the first reading of
// the same range (phase 1).
std::vector<TBlock> blockPlan(int start, int end, int phase);

}  // namespace verdanix
