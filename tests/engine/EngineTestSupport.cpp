/*
 * Helpers that build the server's answers and payloads, handle scratch files and drive the engine
 * in tests. DescriptionJson entries are wrapped by ResourcesAnswer and served at ResourcesPath;
 * Md5, NoiseBytes and ZipArchive make download bodies and their checksums. EventRecorder
 * subscribes to four event kinds for its whole lifetime and records them. TickUntil pumps the
 * engine until a condition holds, and StateOf reads a product's installer state.
 */
#include "EngineTestSupport.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/Zip/Compress.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace EngineTest
{
std::string DescriptionJson(const Release& r)
{
    std::ostringstream out;
    out << "{";
    bool first = true;
    auto member = [&](const std::string& name, const std::string& value) {
        if (!first)
            out << ", ";
        first = false;
        out << "\"" << name << "\": \"" << value << "\"";
    };
    if (!r.sku.empty())
        member("product_sku", r.sku);
    if (!r.productId.empty())
        member("product_id", r.productId);
    if (!r.version.empty())
        member("version", r.version);
    if (!r.permalink.empty())
        member("permalink", r.permalink);
    // This member is always written, so the object is never empty and the comma placed before
    // rawMembers always follows a member.
    member("resources_site_link", "http://example.invalid/product");
    if (r.size != 0)
        member("size", std::to_string(r.size));
    if (!r.checksum.empty())
        member("checksum", r.checksum);
    if (!r.platformMin.empty())
        member("platform_min_version", r.platformMin);
    if (!r.platformMax.empty())
        member("platform_max_version", r.platformMax);
    // rawMembers is pasted in verbatim and must already be valid JSON members.
    if (!r.rawMembers.empty())
        out << ", " << r.rawMembers;
    out << "}";
    return out.str();
}

// An empty list gives {"resources": []}.
std::string ResourcesAnswer(const std::vector<std::string>& descriptions)
{
    std::string text = "{\"resources\": [";
    for (size_t i = 0; i < descriptions.size(); ++i)
        text += (i ? ", " : "") + descriptions[i];
    return text + "]}";
}

// The platform segment is always "mac"; callers pass several SKUs already joined, as in "A;B".
std::string ResourcesPath(const std::string& type, const std::string& skus)
{
    return "/api/resources/" + type + "/" + skus + "/mac/latest";
}

// Hex MD5 of the raw bytes, to match the checksum field.
std::string Md5(const std::string& data)
{
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// A fixed mt19937 seed makes the same bytes on every run; each byte is the low 8 bits of one draw.
std::string NoiseBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Files are added in map order, sorted by name, each stamped with the current time. The archive
// bytes therefore change between runs, so checksums must come from the returned string.
std::string ZipArchive(const std::map<std::string, std::string>& files)
{
    std::ostringstream out(std::ios::binary);
    Poco::Zip::Compress compress(out, true);
    for (const auto& file : files)
    {
        std::istringstream in(file.second, std::ios::binary);
        compress.addFile(in, Poco::DateTime(), Poco::Path(file.first));
    }
    // close() writes the central directory; without it the archive would be incomplete.
    compress.close();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    // Missing parent directories are created first; existing content is replaced.
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path)
{
    // A missing file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    boost::system::error_code ec;
    // symlink_status does not follow links, so a dangling symlink still counts as existing; the
    // error code keeps a failed lookup from throwing.
    return boost::filesystem::exists(boost::filesystem::symlink_status(path, ec));
}

UM::ProductDefinition Definition(const std::string& sku, const std::string& type, const std::string& localVersion)
{
    // The display name is "Product " + sku, which is the text the log lines in the tests expect.
    return UM::ProductDefinition(UM::ProductKey(sku, type), "Product " + sku, localVersion, "");
}

EventRecorder::EventRecorder(UM::UpdateManager& manager_) : manager(manager_)
{
    // The casts pick which IEventListener base gets registered. The destructor removes the same
    // four, so a recorder must be destroyed before its manager; the tests declare it after the
    // manager.
    manager.AddListener(static_cast<Korvane::IEventListener<UM::ProductChangedEvent>*>(this));
    manager.AddListener(static_cast<Korvane::IEventListener<UM::DownloadProgressEvent>*>(this));
    manager.AddListener(static_cast<Korvane::IEventListener<UM::InstallFinishedEvent>*>(this));
    manager.AddListener(static_cast<Korvane::IEventListener<UM::ProductListChangedEvent>*>(this));
}

EventRecorder::~EventRecorder()
{
    manager.RemoveListener(static_cast<Korvane::IEventListener<UM::ProductChangedEvent>*>(this));
    manager.RemoveListener(static_cast<Korvane::IEventListener<UM::DownloadProgressEvent>*>(this));
    manager.RemoveListener(static_cast<Korvane::IEventListener<UM::InstallFinishedEvent>*>(this));
    manager.RemoveListener(static_cast<Korvane::IEventListener<UM::ProductListChangedEvent>*>(this));
}

void EventRecorder::OnEvent(const UM::ProductChangedEvent& event)
{
    // The state is read when the event fires, not taken from the event, so it shows the state at
    // notification time.
    changes.emplace_back(event, StateOf(manager, UM::ProductKey(event.sku, event.type)));
    if (onChange)
        onChange(event);
}

void EventRecorder::OnEvent(const UM::DownloadProgressEvent& event) { progress.push_back(event); }
void EventRecorder::OnEvent(const UM::InstallFinishedEvent& event) { finished.push_back(event); }
void EventRecorder::OnEvent(const UM::ProductListChangedEvent&) { ++listChanges; }

std::vector<UM::UpdateState> EventRecorder::StateSequence(const UM::ProductKey& key) const
{
    // Keeps this key's states and drops consecutive repeats: for example unknown, unknown,
    // installer available becomes unknown, installer available.
    std::vector<UM::UpdateState> states;
    for (const auto& change : changes)
        if (UM::ProductKey(change.first.sku, change.first.type) == key &&
            (states.empty() || states.back() != change.second))
            states.push_back(change.second);
    return states;
}

bool TickUntil(UM::UpdateManager& manager, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // Each round ticks the engine once, then tests the condition. The function returns false once
    // the limit has passed, or at once if the limit is zero.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
    {
        manager.Update();
        manager.ProcessCompletedInstallers();
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

UM::UpdateState StateOf(UM::UpdateManager& manager, const UM::ProductKey& key)
{
    // Throws std::out_of_range for a key the manager does not know.
    return manager.GetProduct(key).installer.GetState();
}
} // namespace EngineTest
