#pragma once
#include <iterator>
#include <stdexcept>

namespace stlutils
{
template <class It>
std::string join(It begin, It end, const std::string& separator)
{
    if (std::distance(begin, end) < 0)
        throw std::invalid_argument("stlutils::join : end must be reachable from begin");
    std::string result;
    for (It it = begin; it != end; ++it)
    {
        if (it != begin)
            result += separator;
        result += *it;
    }
    return result;
}
} // namespace stlutils
