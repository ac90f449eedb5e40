// Min-max heap algorithms and the bounded priority queue built on them.
#pragma once
#include <cstddef>
namespace kelvra {
template <typename T, typename Container, typename Compare>
class bounded_priority_queue {
 public:
  bounded_priority_queue(size_t limit, Compare comparator);
};
}  // namespace kelvra
