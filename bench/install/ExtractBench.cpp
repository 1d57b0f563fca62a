// Cost of extracting an archive with the entry checks (structure, names, links) against the
// zip library's extraction alone, and of the confirm-file round trip.
#include "InstallThread.h"
#include "Installer.h"

#include <Poco/Zip/Compress.h>
#include <Poco/Zip/Decompress.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;
using namespace Korvane::UpdateManager;

namespace
{
struct Workspace
{
    // Each workspace is a fresh, randomly named folder under the temp directory, removed with its
    // contents when the benchmark function ends.
    Workspace() : root(fs::temp_directory_path() / fs::unique_path("korvane-bench-%%%%-%%%%")) { fs::create_directories(root); }
    ~Workspace()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

// An archive of `entries` deflated files of 4 KiB in 16 folders.
std::string MakeArchive(const fs::path& folder, int entries)
{
    const std::string path = (folder / ("a" + std::to_string(entries) + ".zip")).string();
    std::ofstream out(path, std::ios::binary);
    // The true argument tells Poco the output stream is seekable.
    Poco::Zip::Compress compress(out, true);
    std::string content(4096, 'x');
    for (int i = 0; i < entries; ++i)
    {
        // Changes one byte per entry, at index i modulo 4096, so entries differ; entry 27, for
        // example, sets byte 27 to 'b'.
        content[i % content.size()] = static_cast<char>('a' + i % 26);
        std::istringstream in(content);
        // i % 16 spreads the entries over folders d0 to d15, and i keeps every file name unique.
        compress.addFile(in, Poco::DateTime(), Poco::Path("d" + std::to_string(i % 16) + "/f" + std::to_string(i) + ".bin"));
    }
    compress.close();
    return path;
}

void BM_ExtractArchive(benchmark::State& state)
{
    Workspace workspace;
    const std::string archive = MakeArchive(workspace.root, static_cast<int>(state.range(0)));
    Installer installer;
    for (auto _ : state)
    {
        // Clearing the previous output and resetting the target happen outside the timed region,
        // so only extraction is measured.
        state.PauseTiming();
        fs::remove_all(workspace.root / "out");
        installer.SetTargetDirectory((workspace.root / "out").string());
        state.ResumeTiming();
        if (!ExtractArchive(installer, archive))
            state.SkipWithError("extraction failed");
    }
    // Items are archive entries, so the report gives entries per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExtractArchive)->Arg(16)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_DecompressOnly(benchmark::State& state)
{
    Workspace workspace;
    const std::string archive = MakeArchive(workspace.root, static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        state.PauseTiming();
        fs::remove_all(workspace.root / "out");
        state.ResumeTiming();
        // Opening the archive is timed here, together with decompressing every entry into the
        // output folder.
        std::ifstream in(archive, std::ios::binary);
        Poco::Zip::Decompress decompress(in, Poco::Path::forDirectory((workspace.root / "out").string()));
        decompress.decompressAllFiles();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecompressOnly)->Arg(16)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

// Writing a confirm file computes the MD5 of the installer; checking it reads the size only.
void BM_ConfirmFileRoundTrip(benchmark::State& state)
{
    Workspace workspace;
    const std::string file = (workspace.root / "installer.dmg").string();
    {
        std::ofstream out(file, std::ios::binary);
        // The installer file is range(0) blocks of 1 MiB, so 1 or 64 MiB.
        const std::string block(1 << 20, 'z');
        for (int64_t i = 0; i < state.range(0); ++i)
            out << block;
    }
    Installer installer;
    for (auto _ : state)
    {
        // Each iteration writes the confirm file for the installer and then checks it back.
        installer.WriteConfirmFile("", "", file);
        if (!CheckConfirmFile(file, Installer::ConfirmPath(file)))
            state.SkipWithError("not confirmed");
    }
    // Bytes per iteration are the installer size, for example 64 MiB.
    state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_ConfirmFileRoundTrip)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);
} // namespace
