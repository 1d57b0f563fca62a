#pragma once
// Helpers for the engine tests: server answers, zip files, event recording and the timer loop.
#include "EventSource.h"
#include "UpdateManager.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace EngineTest
{
namespace UM = Korvane::UpdateManager;

// One description object of a resources answer. Members left empty are not written.
struct Release
{
    std::string sku;
    std::string productId;
    std::string version = "2.0";
    std::string permalink;
    uint64_t size = 0;
    std::string checksum;
    std::string platformMin;
    std::string platformMax;
    std::string rawMembers; // extra JSON members, written as they are (e.g. "\"components\": [...]")
};

std::string DescriptionJson(const Release& release);
// {"resources": [descriptions...]}
std::string ResourcesAnswer(const std::vector<std::string>& descriptions);
std::string ResourcesPath(const std::string& type, const std::string& skus);

std::string Md5(const std::string& data);
// Bytes that do not compress, fixed by seed.
std::string NoiseBytes(size_t count, unsigned seed);
// A zip archive holding the given files (name -> content).
std::string ZipArchive(const std::map<std::string, std::string>& files);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

UM::ProductDefinition Definition(const std::string& sku, const std::string& type = "soft",
                                 const std::string& localVersion = "0.0");

// Records every event with the product's state at the time it is published.
class EventRecorder : public Korvane::IEventListener<UM::ProductChangedEvent>,
                      public Korvane::IEventListener<UM::DownloadProgressEvent>,
                      public Korvane::IEventListener<UM::InstallFinishedEvent>,
                      public Korvane::IEventListener<UM::ProductListChangedEvent>
{
public:
    explicit EventRecorder(UM::UpdateManager& manager);
    ~EventRecorder() override;

    void OnEvent(const UM::ProductChangedEvent& event) override;
    void OnEvent(const UM::DownloadProgressEvent& event) override;
    void OnEvent(const UM::InstallFinishedEvent& event) override;
    void OnEvent(const UM::ProductListChangedEvent& event) override;

    // States seen with the ProductChangedEvents of key, consecutive repeats collapsed.
    std::vector<UM::UpdateState> StateSequence(const UM::ProductKey& key) const;

    std::vector<std::pair<UM::ProductChangedEvent, UM::UpdateState>> changes;
    std::vector<UM::DownloadProgressEvent> progress;
    std::vector<UM::InstallFinishedEvent> finished;
    int listChanges = 0;
    // Called after each ProductChangedEvent has been recorded (to act as the window does).
    std::function<void(const UM::ProductChangedEvent&)> onChange;

private:
    UM::UpdateManager& manager;
};

// Runs the engine's timer work (Update, ProcessCompletedInstallers) every few milliseconds
// until done() holds; false when it did not within the limit.
bool TickUntil(UM::UpdateManager& manager, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

UM::UpdateState StateOf(UM::UpdateManager& manager, const UM::ProductKey& key);
} // namespace EngineTest
