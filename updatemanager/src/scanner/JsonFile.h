#pragma once
// Reading the scanner's JSON files into property trees, with a nesting limit: the JSON reader
// and the tree's copy and destruction recurse once per level, so a hostile file could
// otherwise exhaust the stack.
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>

namespace Korvane
{
namespace UpdateManager
{
// Deepest object/array nesting accepted in a scanner JSON file.
constexpr std::size_t kMaxJsonNesting = 256;

// Any thread. Reads path as JSON into tree. Raises boost::property_tree::json_parser_error
// when the file cannot be read, is not JSON, or nests deeper than kMaxJsonNesting.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);
} // namespace UpdateManager
} // namespace Korvane
