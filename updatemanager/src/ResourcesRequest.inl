#pragma once
#include <iterator>
#include <stdexcept>
#include <type_traits>

namespace stlutils
{
template <class It>
std::string join(It begin, It end, const std::string& separator)
{
    // Only random-access ranges can tell an end lying before its begin without walking
    // (and, for single-pass iterators, consuming) the range.
    using Category = typename std::iterator_traits<It>::iterator_category;
    if constexpr (std::is_base_of<std::random_access_iterator_tag, Category>::value)
    {
        if (end - begin < 0)
            throw std::invalid_argument("stlutils::join : end must be reachable from begin");
    }
    std::string result;
    bool first = true;
    for (It it = begin; it != end; ++it)
    {
        if (!first)
            result += separator;
        first = false;
        result += *it;
    }
    return result;
}
} // namespace stlutils
