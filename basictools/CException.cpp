/*
 * Builds the runtime_error text by appending "(file:line)" straight after the message with no
 * space, e.g. "bad input(basictools/xml_tools:42)".
 */
#include "CException.h"

namespace Korvane
{
CException::CException(const std::string& message, const std::string& sourceFile, int line)
    : std::runtime_error(message + "(" + sourceFile + ":" + std::to_string(line) + ")")
{
}
} // namespace Korvane
