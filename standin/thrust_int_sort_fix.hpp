// The toolkit's sequential radix sort (what Thrust's CPP system runs for
// thrust::sort on arithmetic keys) encodes int keys through a long, so negative
// ints sort after the positive ones. A GPU sorts them with CUB, correctly;
// here int keys take Thrust's merge sort instead.
#pragma once

#include <thrust/system/detail/sequential/sort.h>

THRUST_NAMESPACE_BEGIN
namespace system {
namespace detail {
namespace sequential {
namespace sort_detail {
template <>
struct use_primitive_sort<int, thrust::less<int>> : thrust::detail::false_type {};
template <>
struct use_primitive_sort<int, thrust::greater<int>> : thrust::detail::false_type {};
}  // namespace sort_detail
}  // namespace sequential
}  // namespace detail
}  // namespace system
THRUST_NAMESPACE_END
