// Min-max heap algorithms and the bounded priority queue built on them.
//
// A min-max heap keeps its smallest element at the root and a largest one among
// the root's children, so both ends are reachable in O(1) and removable in
// O(log n). The free templates work on a random-access range like the standard
// heap algorithms; bounded_priority_queue grows its storage on demand and drops
// its largest element when full.
//
//   bounded_priority_queue<int, std::vector<int>, bool (*)(const int&, const int&)> q(100, less);
//   int dropped;
//   if (q.push(7, dropped)) { /* dropped holds the evicted (or rejected) element */ }
//   int next = q.pop();
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

namespace kelvra {

namespace internal {

// Even levels (0, 2, ...) are min levels; level = floor(log2(i + 1)).
inline bool is_min_level(size_t i) {
  return ((63 - __builtin_clzll(static_cast<unsigned long long>(i) + 1)) & 1) == 0;
}

}  // namespace internal

// The smallest of the existing children and grandchildren of pos, examined in
// the order 2i+1, 4i+3, 4i+4, 2i+2, 4i+5, 4i+6 (ties keep the earlier one);
// last when pos has no child.
template <typename RandomIt, typename Compare>
RandomIt get_smallest_child_or_grandchild(RandomIt first, RandomIt last, RandomIt pos, Compare comp) {
  const size_t n = static_cast<size_t>(last - first);
  const size_t i = static_cast<size_t>(pos - first);
  const size_t candidates[6] = {2 * i + 1, 4 * i + 3, 4 * i + 4, 2 * i + 2, 4 * i + 5, 4 * i + 6};
  if (candidates[0] >= n) return last;
  size_t best = candidates[0];
  for (size_t c : candidates) {
    if (c < n && comp(first[c], first[best])) best = c;
  }
  return first + best;
}

// The largest of the existing children and grandchildren of pos, same order and
// tie rule as get_smallest_child_or_grandchild; last when pos has no child.
template <typename RandomIt, typename Compare>
RandomIt get_largest_child_or_grandchild(RandomIt first, RandomIt last, RandomIt pos, Compare comp) {
  const size_t n = static_cast<size_t>(last - first);
  const size_t i = static_cast<size_t>(pos - first);
  const size_t candidates[6] = {2 * i + 1, 4 * i + 3, 4 * i + 4, 2 * i + 2, 4 * i + 5, 4 * i + 6};
  if (candidates[0] >= n) return last;
  size_t best = candidates[0];
  for (size_t c : candidates) {
    if (c < n && comp(first[best], first[c])) best = c;
  }
  return first + best;
}

// Restores the heap below pos, which is on a min level and just received a new element.
template <typename RandomIt, typename Compare>
void trickle_down_min(RandomIt first, RandomIt last, RandomIt pos, Compare comp) {
  using std::swap;
  for (;;) {
    const size_t i = static_cast<size_t>(pos - first);
    RandomIt m_it = get_smallest_child_or_grandchild(first, last, pos, comp);
    if (m_it == last) return;
    const size_t m = static_cast<size_t>(m_it - first);
    if (m >= 3 && (m - 3) / 4 == i) {
      if (!comp(*m_it, *pos)) return;
      swap(*m_it, *pos);
      RandomIt parent = first + (m - 1) / 2;
      if (comp(*parent, *m_it)) swap(*m_it, *parent);
      pos = m_it;
    } else {
      if (comp(*m_it, *pos)) swap(*m_it, *pos);
      return;
    }
  }
}

// Mirror image of trickle_down_min for pos on a max level.
template <typename RandomIt, typename Compare>
void trickle_down_max(RandomIt first, RandomIt last, RandomIt pos, Compare comp) {
  using std::swap;
  for (;;) {
    const size_t i = static_cast<size_t>(pos - first);
    RandomIt m_it = get_largest_child_or_grandchild(first, last, pos, comp);
    if (m_it == last) return;
    const size_t m = static_cast<size_t>(m_it - first);
    if (m >= 3 && (m - 3) / 4 == i) {
      if (!comp(*pos, *m_it)) return;
      swap(*m_it, *pos);
      RandomIt parent = first + (m - 1) / 2;
      if (comp(*m_it, *parent)) swap(*m_it, *parent);
      pos = m_it;
    } else {
      if (comp(*pos, *m_it)) swap(*m_it, *pos);
      return;
    }
  }
}

// Restores the heap below pos after pos received a new element.
template <typename RandomIt, typename Compare>
void trickle_down(RandomIt first, RandomIt last, RandomIt pos, Compare comp) {
  if (internal::is_min_level(static_cast<size_t>(pos - first))) {
    trickle_down_min(first, last, pos, comp);
  } else {
    trickle_down_max(first, last, pos, comp);
  }
}

// Moves the element at pos (on a min level) up past larger grandparents.
template <typename RandomIt, typename Compare>
void bubble_up_min(RandomIt first, RandomIt /*last*/, RandomIt pos, Compare comp) {
  using std::swap;
  size_t i = static_cast<size_t>(pos - first);
  while (i >= 3) {
    const size_t g = (i - 3) / 4;
    if (!comp(first[i], first[g])) return;
    swap(first[i], first[g]);
    i = g;
  }
}

// Moves the element at pos (on a max level) up past smaller grandparents.
template <typename RandomIt, typename Compare>
void bubble_up_max(RandomIt first, RandomIt /*last*/, RandomIt pos, Compare comp) {
  using std::swap;
  size_t i = static_cast<size_t>(pos - first);
  while (i >= 3) {
    const size_t g = (i - 3) / 4;
    if (!comp(first[g], first[i])) return;
    swap(first[i], first[g]);
    i = g;
  }
}

// Restores the heap above pos after pos received a new element.
template <typename RandomIt, typename Compare>
void bubble_up(RandomIt first, RandomIt last, RandomIt pos, Compare comp) {
  using std::swap;
  const size_t i = static_cast<size_t>(pos - first);
  RandomIt parent = first + (i > 0 ? (i - 1) / 2 : 0);
  if (internal::is_min_level(i)) {
    if (i > 0 && comp(*parent, *pos)) {
      swap(*parent, *pos);
      bubble_up_max(first, last, parent, comp);
    } else {
      bubble_up_min(first, last, pos, comp);
    }
  } else {
    if (i > 0 && comp(*pos, *parent)) {
      swap(*parent, *pos);
      bubble_up_min(first, last, parent, comp);
    } else {
      bubble_up_max(first, last, pos, comp);
    }
  }
}

// [first, last) is a heap except for its last element; makes it a heap.
template <typename RandomIt, typename Compare>
void push_minmaxheap(RandomIt first, RandomIt last, Compare comp) {
  if (last - first > 0) bubble_up(first, last, last - 1, comp);
}

// Moves a largest element to last - 1 and makes [first, last - 1) a heap. On a
// tie between the root's children, position 2 is taken.
template <typename RandomIt, typename Compare>
void popmax_minmaxheap(RandomIt first, RandomIt last, Compare comp) {
  using std::swap;
  const auto n = last - first;
  if (n <= 1) return;
  const auto k = (n == 2 || comp(first[2], first[1])) ? 1 : 2;
  swap(first[k], first[n - 1]);
  trickle_down(first, last - 1, first + k, comp);
}

// A min-max heap holding at most limit elements. Storage grows with the
// elements and is given back when the queue empties, so an idle queue costs
// nothing whatever its limit. Ties are impossible when Compare is a strict
// total order (the stream writer's is); otherwise equal elements keep their
// places. Not thread-safe. Overflow policy: a push into a full queue drops the
// largest of the queue and the new element.
template <typename T, typename Container, typename Compare>
class bounded_priority_queue {
 public:
  // limit >= 1; nothing is allocated until the first push.
  bounded_priority_queue(size_t limit, Compare comparator) : maximum(limit), comparator(comparator) {}

  size_t size() const { return container.size(); }
  size_t limit() const { return maximum; }
  bool empty() const { return container.empty(); }
  bool full() const { return container.size() == maximum; }

  // The smallest element; the queue must not be empty.
  const T& top() const { return container[0]; }

  // A largest element (the next to drop); the queue must not be empty.
  const T& bottom() const {
    const size_t count = container.size();
    if (count == 1) return container[0];
    if (count == 2) return container[1];
    return comparator(container[2], container[1]) ? container[1] : container[2];
  }

  // Inserts x. When full, the larger of x and bottom() is moved into dropped
  // and true returned (x itself on a tie); otherwise false and dropped untouched.
  bool push(T x, T& dropped) {
    const size_t n = container.size();
    if (n < maximum) {
      container.push_back(std::move(x));
      bubble_up(container.begin(), container.end(), container.begin() + n, comparator);
      return false;
    }
    if (n == 0 || !comparator(x, bottom())) {
      dropped = std::move(x);
      return true;
    }
    popmax_minmaxheap(container.begin(), container.end(), comparator);
    dropped = std::move(container[n - 1]);
    container[n - 1] = std::move(x);
    push_minmaxheap(container.begin(), container.end(), comparator);
    return true;
  }

  // Removes and returns the smallest element; the queue must not be empty.
  T pop() {
    using std::swap;
    const size_t n = container.size();
    swap(container[0], container[n - 1]);
    trickle_down(container.begin(), container.begin() + n - 1, container.begin(), comparator);
    return take_last();
  }

  // Removes and returns a largest element; the queue must not be empty.
  T popmax() {
    popmax_minmaxheap(container.begin(), container.end(), comparator);
    return take_last();
  }

  // Read access to the heap array for inspection: size() elements.
  const Container& data() const { return container; }

 private:
  T take_last() {
    T result = std::move(container.back());
    container.pop_back();
    // A burst leaves its storage behind; an emptied queue lets it go.
    if (container.empty() && container.capacity() > 16) Container().swap(container);
    return result;
  }

  size_t maximum;
  Container container;
  Compare comparator;
};

}  // namespace kelvra
