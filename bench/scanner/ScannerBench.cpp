// Loading and scanning a definition file of a few thousand products, with their bundles and
// JSON version files on disk (half of the products installed).
#include "CLog.h"
#include "Scanner.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace
{
namespace fs = boost::filesystem;
namespace UM = Korvane::UpdateManager;

class Fixture
{
public:
    // Writes a definitions file whose single macro points every product at a bundle path and a
    // JSON version file under root. Placeholders such as <name> and <sku> are left for the scanner
    // to fill.
    explicit Fixture(int products)
        : root(fs::temp_directory_path() / fs::unique_path("korvane-scanbench-%%%%-%%%%"))
    {
        fs::create_directories(root / "Applications");
        std::ostringstream json;
        json << R"({"version": "1", "macros": {"app": {"type": "soft", "get_resources": true,
            "uninstaller": {"mac": ")" << root.string() << R"(/Uninstall <name>.sh"},
            "prefs_path": "<user>Library/Preferences/<sku>.plist",
            "rules_mac": [{"file": ")" << root.string() << R"(/Applications/<name>.app"}],
            "rules": [{"json": ")" << root.string() << R"(/versions/<sku>.json"}]}},
            "scanner": [)";
        for (int i = 0; i < products; ++i)
        {
            const std::string sku = "SKU" + std::to_string(i);
            const std::string name = "Product " + std::to_string(i);
            // A comma goes before every entry except the first; edition cycles through 0 to 6.
            json << (i ? ",\n" : "") << R"({"macro": "app", "sku": ")" << sku << R"(", "name": ")" << name
                 << R"(", "properties": {"edition": ")" << i % 7 << R"("}})";
            // One product in four gets a bundle Info.plist, one in four a JSON version file, and
            // the rest nothing: with 4000 products, that is 1000 of each and 2000 absent.
            if (i % 4 == 0)
                Write(root / "Applications" / (name + ".app") / "Contents" / "Info.plist", Plist(i));
            else if (i % 4 == 1)
                Write(root / "versions" / (sku + ".json"), R"({"version": "2.)" + std::to_string(i) + R"("})");
        }
        json << "]}";
        definitions = (root / "scanner.json").string();
        Write(definitions, json.str());
    }
    ~Fixture()
    {
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string definitions;

private:
    // Creates any missing parent folders, then writes through a temporary stream that closes at
    // the end of the statement.
    static void Write(const fs::path& path, const std::string& content)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path.string()) << content;
    }
    // CFBundleVersion is "1.<i%100>.0", so product 204 gets 1.4.0.
    static std::string Plist(int i)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "<key>CFBundleVersion</key><string>1." +
               std::to_string(i % 100) + ".0</string>\n</dict>\n</plist>\n";
    }
    fs::path root;
};

void BM_LoadDefinitions(benchmark::State& state)
{
    Fixture fixture(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        // Constructing the scanner parses the definitions; a fresh scanner per iteration times
        // loading only.
        UM::Scanner scanner(fixture.definitions, "mac");
        if (!scanner.IsLoaded())
            state.SkipWithError("definitions did not load");
        benchmark::DoNotOptimize(scanner.GetDefinitions().data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CompleteScan(benchmark::State& state)
{
    Fixture fixture(static_cast<int>(state.range(0)));
    // Built once outside the loop, so only CompleteScan is timed.
    UM::Scanner scanner(fixture.definitions, "mac");
    for (auto _ : state)
        benchmark::DoNotOptimize(scanner.CompleteScan().data());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadAndCompleteScan(benchmark::State& state)
{
    Fixture fixture(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        UM::Scanner scanner(fixture.definitions, "mac");
        // Loading and scanning are both timed on each iteration.
        benchmark::DoNotOptimize(scanner.CompleteScan().data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
} // namespace

BENCHMARK(BM_LoadDefinitions)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompleteScan)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndCompleteScan)->Arg(4000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
