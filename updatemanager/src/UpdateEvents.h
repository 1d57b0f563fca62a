#pragma once
// The four events the update engine publishes (synchronously, on the UI message thread).
#include <string>

namespace Korvane
{
namespace UpdateManager
{
struct ProductListChangedEvent
{
};

struct ProductChangedEvent
{
    std::string sku;
    std::string type;
};

struct DownloadProgressEvent
{
    std::string sku;
    std::string type;
    double progress = 0.0;
    bool complete = false;
    bool interrupted = false;
};

struct InstallFinishedEvent
{
    std::string sku;
    std::string type;
    bool success = false;
    bool uninstall = false;
};
} // namespace UpdateManager
} // namespace Korvane
