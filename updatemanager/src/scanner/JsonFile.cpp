/*
 * Loads a whole JSON file into memory, then rejects too-deep nesting with a plain text scan before
 * the recursive reader sees it. Every failure is raised as json_parser_error carrying the file
 * path.
 */
#include "JsonFile.h"

#include <boost/property_tree/json_parser.hpp>

#include <fstream>
#include <iterator>
#include <sstream>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// Line (1-based) of the first place where objects and arrays nest deeper than maxDepth,
// or 0. Brackets inside strings do not count.
unsigned long FindExcessiveNesting(const std::string& text, std::size_t maxDepth)
{
    // Closing brackets at depth 0 are ignored. A backslash inside a string skips the next
    // character, so \" does not end the string. Newlines are counted inside strings too. With
    // maxDepth 2, "[[[" returns 1 at the third '['.
    std::size_t depth = 0;
    unsigned long line = 1;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c == '\n')
            ++line;
        if (inString)
        {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
        {
            if (++depth > maxDepth)
                return line;
        }
        else if ((c == '}' || c == ']') && depth > 0)
            --depth;
    }
    return 0;
}
} // namespace

void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw boost::property_tree::json_parser_error("cannot open file", path, 0);
    std::string text;
    try
    {
        // Reading a folder, for one, raises from inside the stream buffer.
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    catch (const std::exception& e)
    {
        throw boost::property_tree::json_parser_error(std::string("cannot read file: ") + e.what(), path, 0);
    }
    if (file.bad())
        throw boost::property_tree::json_parser_error("cannot read file", path, 0);
    // A nonzero result is the line of the first bracket past the limit.
    if (const unsigned long line = FindExcessiveNesting(text, kMaxJsonNesting))
        throw boost::property_tree::json_parser_error(
            "objects and arrays nested deeper than " + std::to_string(kMaxJsonNesting) + " levels", path, line);
    std::istringstream stream(std::move(text));
    try
    {
        boost::property_tree::read_json(stream, tree);
    }
    catch (const boost::property_tree::json_parser_error& e)
    {
        // The reader parsed an in-memory stream, so its error is raised again with the real file
        // path and the same line.
        throw boost::property_tree::json_parser_error(e.message(), path, e.line());
    }
}
} // namespace UpdateManager
} // namespace Korvane
