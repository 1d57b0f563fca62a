#pragma once
// The program's exception: message followed by "(" source ":" line ")".
#include <stdexcept>
#include <string>

namespace Korvane
{
class CException : public std::runtime_error
{
public:
    CException(const std::string& message, const std::string& sourceFile, int line);
};
} // namespace Korvane

// Raise with the caller's location; sourceFile is given relative to the project root,
// without extension (for example "basictools/xml_tools").
#define KORVANE_THROW(message, sourceFile) throw ::Korvane::CException((message), (sourceFile), __LINE__)
