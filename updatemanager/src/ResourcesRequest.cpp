/*
 * Builds the resources server address and fetches a JSON answer over an HttpTransfer into a Boost
 * property tree. GetResources sends the request, reads the body in chunks under a size cap, and
 * checks the transfer's final state. It then measures bracket nesting with JsonNestingDepth before
 * Boost's JSON reader sees the text. Every failure is logged under "web" and returned as false,
 * and LogReceived dumps the raw text when the JSON is refused. AffinityHeaderName unscrambles a
 * header name compiled into the program.
 */
#include "ResourcesRequest.h"

#include "CLog.h"
#include "Scrambled.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

KORVANE_DECLARE_SCRAMBLED(AffinityHeader)

namespace Korvane
{
namespace UpdateManager
{
namespace
{
// The JSON reader descends recursively; a document nested deeper than this is refused
// before parsing so that an answer cannot exhaust the stack.
constexpr size_t MaxJsonNesting = 256;
// Descriptions are a few kilobytes each; an answer beyond this is not read into memory.
constexpr int64_t MaxAnswerBytes = 64 * 1024 * 1024;

// Deepest nesting of arrays and objects, brackets inside strings not counted. Stops
// counting once limit is exceeded.
size_t JsonNestingDepth(const std::string& text, size_t limit)
{
    // depth counts the brackets open at the current character and deepest is the highest value it
    // has reached. Example: {"a":[1,[2]]} reaches depth 3 at the inner '[' and returns 3.
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text)
    {
        // Inside a string only a backslash and the closing quote matter; escaped marks the
        // character after a backslash. Example: in {"a\"]"} neither the escaped quote nor the ']'
        // ends the string, so the result is 1.
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c)
        {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest)
            {
                deepest = depth;
                // Returning as soon as the limit is passed yields limit + 1, which is enough for
                // the caller's comparison, so a huge document is not scanned to its end.
                if (deepest > limit)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            // A closing bracket with nothing open is ignored, so depth never wraps below zero.
            // "]]{" still reports 1.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}
} // namespace

std::string BuildResourcesUrl(const std::string& server, const std::string& type, const std::vector<std::string>& skus,
                              const std::string& platform, const std::string& release)
{
    return server + "/api/resources/" + type + "/" + stlutils::join(skus.begin(), skus.end(), ";") + "/" + platform +
           "/" + release;
}

bool GetResources(HttpTransfer& transfer, const std::string& url, boost::property_tree::ptree& tree,
                  const std::map<std::string, std::string>& headers)
{
    CLog* log = CLog::GetInstance();
    transfer.Request(url, headers);
    // A request that failed before any body was read returns here without reading. The caller
    // tells the cause apart through transfer.GetState().
    if (!transfer.IsOk())
        return false;

    std::ostringstream received;
    try
    {
        int64_t total = 0;
        while (transfer.CanRead())
        {
            // The cap is tested after each chunk, so up to one chunk beyond MaxAnswerBytes can be
            // buffered before the answer is refused.
            total += transfer.ReadChunk(received);
            if (total > MaxAnswerBytes)
            {
                log->Log("web", LOG_ERROR, "Failed to get resources, answer larger than ", MaxAnswerBytes, " bytes.");
                return false;
            }
        }
    }
    catch (...)
    {
        log->Log("web", LOG_ERROR, "Failed to get resources. Unknown error.");
        return false;
    }

    // The read loop also ends when the transfer stops early. Only Complete goes on to parsing, so
    // a truncated body is never parsed.
    switch (transfer.GetState())
    {
    case TransferState::Complete:
        break;
    case TransferState::Interrupted:
        log->Log("web", LOG_ERROR, "Failed to get resources, connection interrupted.");
        return false;
    case TransferState::ConnectionFailed:
        log->Log("web", LOG_ERROR, "Failed to get resources, connection failed.");
        return false;
    default:
        log->Log("web", LOG_ERROR, "Failed to get resources. Unknown error.");
        return false;
    }

    const std::string text = received.str();
    try
    {
        // The depth test runs before read_json because the reader recurses once per nesting level.
        if (JsonNestingDepth(text, MaxJsonNesting) > MaxJsonNesting)
        {
            log->Log("web", LOG_ERROR, "Invalid json format Response: ", "nested deeper than ", MaxJsonNesting,
                     " levels");
            LogReceived(text);
            return false;
        }
        std::istringstream stream(text);
        boost::property_tree::read_json(stream, tree);
    }
    catch (const boost::property_tree::json_parser_error& error)
    {
        log->Log("web", LOG_ERROR, "Invalid json format Response: ", error.what());
        LogReceived(text);
        return false;
    }
    catch (...)
    {
        log->Log("web", LOG_ERROR, "Fatal error reading json response.");
        LogReceived(text);
        return false;
    }
    return true;
}

void LogReceived(const std::string& text)
{
    CLog::GetInstance()->Log("web", LOG_DEBUG, "Received:\n", text);
}

std::string AffinityHeaderName()
{
    return Unscramble(Scrambled::AffinityHeader, Scrambled::AffinityHeader_size);
}
} // namespace UpdateManager
} // namespace Korvane
