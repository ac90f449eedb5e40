// The bounded priority queue behind the stream writer: pop order, the drop
// rule of a full queue, and the min-max heap invariant under random use.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "kelvra/minmaxheap.h"

namespace {

// priority/sequence pairs ordered like the stream writer's containers.
struct Entry {
  int priority = 0;
  long sequence = 0;
  bool operator==(const Entry& other) const {
    return priority == other.priority && sequence == other.sequence;
  }
};

// Orders by priority, then by sequence, so among equal priorities the earlier arrival comes first:
// {1,1} < {5,0} < {5,2}. The tests never reuse a sequence, so no two entries compare equal and
// every sorted order below is unique.
bool less(const Entry& a, const Entry& b) {
  return a.priority < b.priority || (a.priority == b.priority && a.sequence < b.sequence);
}

using Compare = bool (*)(const Entry&, const Entry&);
using Queue = kelvra::bounded_priority_queue<Entry, std::vector<Entry>, Compare>;

// Lets gtest print an Entry as "priority/sequence" in failure messages.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.priority << "/" << e.sequence;
}

// Counts how often i+1 halves before reaching 1, which is the depth of index i: i=0 is level 0
// (min), i=1..2 level 1 (max), i=3..6 level 2 (min). Even levels are min levels.
bool is_min_level(size_t i) {
  size_t level = 0;
  for (size_t n = i + 1; n > 1; n >>= 1) ++level;
  return level % 2 == 0;
}

// Every element on a min level is <= its whole subtree, on a max level >= it.
::testing::AssertionResult is_minmax_heap(const std::vector<Entry>& heap, size_t n) {
  // Checks each node against its whole subtree, not just its children, because a min-max heap only
  // orders a node against all its descendants.
  for (size_t i = 0; i < n; ++i) {
    std::vector<size_t> pending = {2 * i + 1, 2 * i + 2};
    while (!pending.empty()) {
      size_t d = pending.back();
      pending.pop_back();
      // Nothing at or past n is in the heap, and its children are larger still, so the branch can
      // stop here.
      if (d >= n) continue;
      // Equal elements would pass, since less is strict.
      bool bad = is_min_level(i) ? less(heap[d], heap[i]) : less(heap[i], heap[d]);
      if (bad) {
        return ::testing::AssertionFailure()
               << "position " << i << " (" << heap[i] << ") vs descendant " << d << " (" << heap[d] << ")";
      }
      pending.push_back(2 * d + 1);
      pending.push_back(2 * d + 2);
    }
  }
  return ::testing::AssertionSuccess();
}

// The vector records the order in which the queue gives up its elements.
std::vector<Entry> drain(Queue& q) {
  std::vector<Entry> out;
  while (!q.empty()) out.push_back(q.pop());
  return out;
}

TEST(BoundedPriorityQueue, PopsByPriorityThenArrival) {
  Queue q(10, less);
  Entry dropped;
  // With a limit of 10, none of the four pushes may drop anything; {5,0} before {5,2} checks the
  // tie rule.
  for (Entry e : {Entry{5, 0}, Entry{1, 1}, Entry{5, 2}, Entry{0, 3}}) EXPECT_FALSE(q.push(e, dropped));
  EXPECT_EQ(drain(q), (std::vector<Entry>{{0, 3}, {1, 1}, {5, 0}, {5, 2}}));
}

// One row per full-queue scenario: the initial contents, the pushes with the
// element each one must drop, and what is left in pop order.
struct DropCase {
  const char* name;
  size_t limit;
  std::vector<Entry> initial;
  // The largest initial entry under less, which bottom() must report once the queue is full.
  Entry expected_bottom;
  std::vector<std::pair<Entry, Entry>> pushes;  // pushed, dropped
  std::vector<Entry> remaining;
};

class DropRule : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropRule, DropsTheLargestLatestAmongEquals) {
  const DropCase& c = GetParam();
  Queue q(c.limit, less);
  Entry dropped;
  for (const Entry& e : c.initial) ASSERT_FALSE(q.push(e, dropped));
  ASSERT_TRUE(q.full());
  EXPECT_EQ(q.bottom(), c.expected_bottom);
  for (const auto& [pushed, victim] : c.pushes) {
    // Every push into a full queue drops something: the newcomer itself if it is the largest,
    // otherwise the current largest.
    ASSERT_TRUE(q.push(pushed, dropped));
    EXPECT_EQ(dropped, victim) << "pushing " << pushed;
    EXPECT_EQ(q.size(), c.limit);
    EXPECT_TRUE(is_minmax_heap(q.data(), q.size()));
  }
  EXPECT_EQ(drain(q), c.remaining);
}

// limit3: {3,3} ties {3,2} on priority but is later, so it drops itself; {0,4} then evicts {3,2}.
// second_child_larger: the maximum sits in the second child, so {5,3} evicts {9,2} and {5,4}
// evicts {9,1}.
INSTANTIATE_TEST_SUITE_P(
    Cases, DropRule,
    ::testing::Values(
        DropCase{"limit3", 3, {{1, 0}, {2, 1}, {3, 2}}, {3, 2},
                 {{{3, 3}, {3, 3}}, {{0, 4}, {3, 2}}}, {{0, 4}, {1, 0}, {2, 1}}},
        DropCase{"limit1", 1, {{7, 0}}, {7, 0}, {{{7, 1}, {7, 1}}, {{6, 2}, {7, 0}}}, {{6, 2}}},
        DropCase{"limit2_equal", 2, {{4, 0}, {4, 1}}, {4, 1}, {{{3, 2}, {4, 1}}}, {{3, 2}, {4, 0}}},
        DropCase{"second_child_larger", 3, {{0, 0}, {9, 1}, {9, 2}}, {9, 2},
                 {{{5, 3}, {9, 2}}, {{5, 4}, {9, 1}}}, {{0, 0}, {5, 3}, {5, 4}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedPriorityQueue, KeepsTheSmallestOfManyPushes) {
  std::mt19937 random(1234);
  std::uniform_int_distribution<int> priority(0, 30);
  Queue q(100, less);
  std::vector<Entry> all;
  Entry dropped;
  for (long s = 0; s < 1000; ++s) {
    Entry e{priority(random), s};
    all.push_back(e);
    bool was_full = q.full();
    // The first 100 pushes return false, and every push after that returns true.
    EXPECT_EQ(q.push(e, dropped), was_full);
  }
  std::sort(all.begin(), all.end(), less);
  // The first 100 of all 1000 entries in sorted order are the only ones that may survive.
  all.resize(100);
  EXPECT_EQ(drain(q), all);
}

TEST(BoundedPriorityQueue, HeapInvariantHoldsUnderRandomOperations) {
  std::mt19937 random(99);
  for (size_t limit : {1, 2, 3, 7, 64, 257}) {
    Queue q(limit, less);
    std::vector<Entry> model;  // kept sorted
    Entry dropped;
    long sequence = 0;
    for (int step = 0; step < 4000; ++step) {
      // 0..5 push (60%), 6..8 pop (30%), 9 popmax (10%). An empty model forces a push, so the
      // queue is never popped empty.
      int op = static_cast<int>(random() % 10);
      if (op < 6 || model.empty()) {
        // Only 8 priorities, so ties are frequent; sequence always grows.
        Entry e{static_cast<int>(random() % 8), sequence++};
        // upper_bound puts the newest entry after its equals, matching less.
        model.insert(std::upper_bound(model.begin(), model.end(), e, less), e);
        bool dropped_any = q.push(e, dropped);
        // The model holds one more than the limit exactly when the queue must drop, and the
        // dropped entry is the model's largest, possibly the new one.
        ASSERT_EQ(dropped_any, model.size() > limit);
        if (dropped_any) {
          ASSERT_EQ(dropped, model.back());
          model.pop_back();
        }
      } else if (op < 9) {
        ASSERT_EQ(q.top(), model.front());
        ASSERT_EQ(q.pop(), model.front());
        model.erase(model.begin());
      } else {
        ASSERT_EQ(q.bottom(), model.back());
        ASSERT_EQ(q.popmax(), model.back());
        model.pop_back();
      }
      ASSERT_EQ(q.size(), model.size());
      ASSERT_TRUE(is_minmax_heap(q.data(), q.size())) << "limit " << limit << " step " << step;
    }
  }
}

TEST(MinMaxHeap, FreeAlgorithmsSortARange) {
  // The range algorithms alone: push everything, then popmax repeatedly to
  // lay the elements out in ascending order from the back.
  std::mt19937 random(7);
  std::vector<int> values(500);
  for (int& v : values) v = static_cast<int>(random() % 50);
  std::vector<int> heap;
  auto comp = [](int a, int b) { return a < b; };
  for (int v : values) {
    heap.push_back(v);
    kelvra::push_minmaxheap(heap.begin(), heap.end(), comp);
  }
  // Each call leaves a range one shorter, so 500 calls empty it.
  for (auto end = heap.end(); end != heap.begin(); --end) {
    kelvra::popmax_minmaxheap(heap.begin(), end, comp);
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(heap, values);
}

}  // namespace
