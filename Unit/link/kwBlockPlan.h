#pragma once
// The blocks in which the instrument's memory is read.
#include <vector>

namespace verdanix {

// One block request of a memory read: `length` bytes from `start`.
struct TBlock {
  int start;
  int length;
};

// The longest block the instrument sends, and how many requests in a row ask different lengths.
constexpr int kMaxBlock = 256;
constexpr int kDistinctLengths = 32;

// The blocks in which [start, end) is read, in order. Their rules, where the size leaves a
// choice at all:
// - every block is 1 to 256 bytes long and together they cover [start, end) once;
// - no request asks a length that one of the 31 requests before it asked, so that a reply that
//   comes twice, even in place of one that never came, fits no other request;
// - phase 1 (a second reading of the same range) has a boundary inside the range, and none of
//   its inner boundaries falls on one of phase 0 (the first reading), so that a block misread
//   one way in the first reading is read across its ends in the second.
// Blocks are as long as those rules allow: the lengths go round 256 down to 225.
std::vector<TBlock> blockPlan(int start, int end, int phase);

}  // namespace verdanix
