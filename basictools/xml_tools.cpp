/*
 * Reads XML property lists. ParseXmlFile loads a file into a caller-owned buffer and rejects
 * markup nested beyond kMaxElementDepth with a pre-scan. It then lets rapidxml parse the buffer in
 * place, turning parse errors into a CException with file and location. PlistFile keeps document
 * and buffer together, because the nodes point into the buffer, and looks values up by the key
 * element before them. BundleVersion normalises a version from it with SplitTokens and strtoul.
 */
#include "xml_tools.h"

#include "CException.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Korvane
{
namespace
{
// rapidxml parses nested elements recursively, so a hostile file could exhaust the stack;
// real property lists nest a few levels only.
constexpr size_t kMaxElementDepth = 256;

bool StartsWith(const char* text, const char* prefix)
{
    // A mismatch at text's terminating NUL ends the loop, so text is never read past its end.
    for (; *prefix != '\0'; ++text, ++prefix)
        if (*text != *prefix)
            return false;
    return true;
}

// Skips past the end marker, or to the terminating NUL when there is none.
const char* SkipPast(const char* text, const char* marker)
{
    const char* found = std::strstr(text, marker);
    return found != nullptr ? found + std::strlen(marker) : text + std::strlen(text);
}

// The start of the first element nested deeper than maxDepth, or null. Walks the markup the
// way rapidxml does (comments, processing instructions, CDATA and DOCTYPE hold no elements;
// quoted attribute values may hold '>'), so it never counts less nesting than the parser
// would reach before it stops at an error.
const char* FindExcessiveNesting(const char* text, size_t maxDepth)
{
    size_t depth = 0;
    while (*text != '\0')
    {
        if (*text != '<')
        {
            ++text;
            continue;
        }
        const char* tagStart = text++;
        // Depth never drops below zero, so stray closing tags cannot hide later nesting.
        if (*text == '/')
        {
            if (depth > 0)
                --depth;
            text = SkipPast(text, ">");
        }
        else if (*text == '?')
            text = SkipPast(text, "?>");
        else if (StartsWith(text, "!--"))
            text = SkipPast(text, "-->");
        else if (StartsWith(text, "![CDATA["))
            text = SkipPast(text, "]]>");
        else if (StartsWith(text, "!DOCTYPE") && std::isspace(static_cast<unsigned char>(text[8])))
        {
            // An internal subset in square brackets is skipped as a balanced block, so a '>'
            // inside it does not end the DOCTYPE.
            while (*text != '\0' && *text != '>')
            {
                if (*text++ != '[')
                    continue;
                int brackets = 1;
                while (brackets > 0 && *text != '\0')
                {
                    if (*text == '[')
                        ++brackets;
                    else if (*text == ']')
                        --brackets;
                    ++text;
                }
            }
            if (*text == '>')
                ++text;
        }
        else if (*text == '!')
            text = SkipPast(text, ">");
        else
        {
            char quote = '\0';
            // Stops at the first '>' outside single or double quotes.
            while (*text != '\0' && (quote != '\0' || *text != '>'))
            {
                if (quote != '\0')
                {
                    if (*text == quote)
                        quote = '\0';
                }
                else if (*text == '"' || *text == '\'')
                    quote = *text;
                ++text;
            }
            // An unterminated start tag ends the scan without a result; the parser reports that
            // error itself.
            if (*text == '\0')
                break;
            // "<a/>" opens no level and "<a>" does. Example: with maxDepth 256, the 257th open tag
            // in a row is returned.
            const bool selfClosing = text[-1] == '/';
            ++text;
            if (!selfClosing && ++depth > maxDepth)
                return tagStart;
        }
    }
    return nullptr;
}

// Up to 100 characters from where, ending before a line break or the end of the text and
// after the first '>'.
std::string LocationText(const char* where, const char* begin, const char* end)
{
    std::string location;
    // where == end, the NUL position, passes this check but yields an empty string.
    if (where == nullptr || where < begin || where > end)
        return location;
    for (int i = 0; i < 100 && where + i < end; ++i)
    {
        const char c = where[i];
        if (c == '\n' || c == '\r' || c == '\0')
            break;
        location += c;
        if (c == '>')
            break;
    }
    return location;
}

[[noreturn]] void RaiseParseError(const std::string& path, const std::string& message, const std::string& location)
{
    KORVANE_THROW("Failed to parse file: " + path + "\nwith message: \"" + message + "\"\nat location: " + location,
                  "basictools/xml_tools");
}
} // namespace

bool ParseXmlFile(const std::string& path, rapidxml::xml_document<char>& document, std::vector<char>& buffer)
{
    std::ifstream file(path);
    if (!file.is_open())
        return false;
    buffer.clear();
    std::string line;
    // getline drops the line breaks, so the buffer holds the file's lines joined end to end.
    while (std::getline(file, line))
        buffer.insert(buffer.end(), line.begin(), line.end());
    file.close();
    // An empty file, or one holding only line breaks, returns false rather than throwing.
    if (buffer.empty())
        return false;
    // rapidxml needs a NUL-terminated buffer; end points at that NUL.
    buffer.push_back('\0');
    const char* begin = buffer.data();
    const char* end = begin + buffer.size() - 1;
    // Runs first, so a file the pre-scan finds too deep is rejected before the recursive parser
    // starts.
    if (const char* deep = FindExcessiveNesting(begin, kMaxElementDepth))
        RaiseParseError(path, "elements nested too deeply", LocationText(deep, begin, end));
    try
    {
        document.parse<0>(buffer.data());
    }
    catch (const rapidxml::parse_error& e)
    {
        // where<char>() points into buffer, so LocationText can quote the text from the failure
        // onwards.
        RaiseParseError(path, e.what(), LocationText(e.where<char>(), begin, end));
    }
    return true;
}

PlistFile::PlistFile(const std::string& path)
    : document(new rapidxml::xml_document<char>())
{
    try
    {
        // A missing, empty or malformed file leaves the constructor before dictionary is assigned,
        // and the exception is swallowed.
        if (!ParseXmlFile(path, *document, buffer))
            return;
    }
    catch (...)
    {
        return;
    }
    // Only the first plist element and its first dict are used.
    rapidxml::xml_node<char>* plist = document->first_node("plist", 0, true);
    if (plist == nullptr)
        return;
    dictionary = plist->first_node("dict", 0, true);
}

rapidxml::xml_node<char>* PlistFile::FindValue(const std::string& key) const
{
    if (dictionary == nullptr)
        return nullptr;
    for (rapidxml::xml_node<char>* node = dictionary->first_node("key", 0, true); node != nullptr;
         node = node->next_sibling("key", 0, true))
    {
        // The first matching key wins, and the value is whatever node directly follows it.
        if (std::string(node->value(), node->value_size()) == key)
            return node->next_sibling();
    }
    return nullptr;
}

std::string PlistFile::GetString(const std::string& key, const std::string& defaultValue) const
{
    rapidxml::xml_node<char>* node = FindValue(key);
    // Example: <key>CFBundleVersion</key><integer>3</integer> gives the default, since only a
    // string element counts.
    if (node == nullptr || node->type() != rapidxml::node_element ||
        std::string(node->name(), node->name_size()) != "string")
        return defaultValue;
    return std::string(node->value(), node->value_size());
}

namespace
{
// strtoul semantics: leading blanks and a sign allowed, stops at the first non-digit;
// fails without leading digits or out of range.
bool ToUnsigned(const std::string& token, unsigned long& out)
{
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(begin, &end, 10);
    // Example: "12abc" gives 12, and "abc" fails.
    if (end == begin || errno == ERANGE)
        return false;
    out = value;
    return true;
}
} // namespace

std::string BundleVersion(const PlistFile& plist)
{
    // CFBundleShortVersionString is used only when CFBundleVersion is missing or empty.
    std::string version = plist.GetString("CFBundleVersion", "");
    if (version.empty())
        version = plist.GetString("CFBundleShortVersionString", "");
    const std::vector<std::string> tokens = SplitTokens(version, ".");
    // Example: "2.1" fails, "02.1.0b3" gives "2.1.0", and "2.1.0.1400" gives "2.1.0.1400".
    if (tokens.size() < 3)
        return "";
    unsigned long numbers[3];
    for (int i = 0; i < 3; ++i)
        if (!ToUnsigned(tokens[i], numbers[i]))
            return "";
    std::string result = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
    unsigned long fourth = 0;
    // A fourth token without leading digits is dropped rather than failing, and tokens after the
    // fourth are ignored.
    if (tokens.size() >= 4 && ToUnsigned(tokens[3], fourth))
        result += "." + std::to_string(fourth);
    return result;
}

std::vector<std::string> SplitTokens(const std::string& text, const std::string& separators)
{
    std::vector<std::string> tokens;
    size_t pos = text.find_first_not_of(separators);
    while (pos != std::string::npos)
    {
        const size_t end = text.find_first_of(separators, pos);
        tokens.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        // Runs of separators act as one, and leading or trailing ones produce no empty tokens:
        // "..1..2." gives {"1","2"}.
        pos = end == std::string::npos ? std::string::npos : text.find_first_not_of(separators, end);
    }
    return tokens;
}
} // namespace Korvane
