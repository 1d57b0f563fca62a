#pragma once
// Path macros of scanner texts: "<pf86>", "<pf64>", "<data>" and "<user>".
#include <string>

namespace Korvane
{
namespace UpdateManager
{
// Any thread. Replaces each known macro whose folder lookup succeeds by the folder (for
// "<user>" the home folder, with a trailing "/"); other bracketed tokens stay as they are.
std::string ExpandPathMacros(const std::string& text);
} // namespace UpdateManager
} // namespace Korvane
