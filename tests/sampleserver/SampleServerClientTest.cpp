// The sample resources server against the updater's own client: the resources request with the
// affinity header field the updater builds, and downloads with resume through HttpTransfer,
// whose request targets are percent-encoded twice.
#include "HttpTransfer.h"
#include "ResourcesRequest.h"
#include "SampleResourcesServer.h"

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = boost::filesystem;
using Korvane::SampleServer::SampleResourcesServer;
using Korvane::SampleServer::ServerOptions;
using Korvane::UpdateManager::HttpTransfer;
using Korvane::UpdateManager::TransferState;

namespace
{
// Creates the missing parent folders first, so nested fixture paths such as files/ and soft/ can
// be written into the fresh root; trunc replaces an existing file and binary mode writes the bytes
// unchanged.
void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

// Gives the same text on every call, so a download can be compared against a fresh copy. Each
// piece is "chunk " plus the number plus ";": 10 pieces of 8 characters, 90 of 9, 900 of 10 and
// 2000 of 11 make 31890 characters in all.
std::string Installer()
{
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "chunk " + std::to_string(i) + ";";
    return text; // several 8 KiB reads long
}

class SampleServerClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each % becomes a random hexadecimal digit, so concurrent runs get separate roots, which
        // TearDown removes whole.
        root = fs::temp_directory_path() / fs::unique_path("sampleserver-client-%%%%-%%%%");
        WriteFile(root / "files" / "Demo Setup 2.0.zip", Installer());
        // "demo one" has a default description and a staging one with a higher version, while
        // "other" has only the default; all three point at the installer whose name holds spaces.
        WriteFile(root / "soft" / "demo one.json", R"({"version":"2.0","permalink":"Demo Setup 2.0.zip"})");
        WriteFile(root / "soft" / "demo one@staging.json", R"({"version":"2.1","permalink":"Demo Setup 2.0.zip"})");
        WriteFile(root / "soft" / "other.json", R"({"version":"7.0","permalink":"Demo Setup 2.0.zip"})");
        ServerOptions options;
        options.root = root.string();
        server = std::make_unique<SampleResourcesServer>(options);
        // In TearDown the server is destroyed before the root folder it serves is removed.
        server->Start();
    }
    void TearDown() override
    {
        server.reset();
        fs::remove_all(root);
    }

    // The versions the server describes for the SKUs, through the updater's resources request.
    std::vector<std::pair<std::string, std::string>> Latest(const std::vector<std::string>& skus,
                                                            const std::map<std::string, std::string>& fields)
    {
        HttpTransfer transfer;
        boost::property_tree::ptree tree;
        const std::string url =
            Korvane::UpdateManager::BuildResourcesUrl(server->BaseUrl(), "soft", skus, "mac", "latest");
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value; a failure prints the URL and the helper goes on with whatever tree was filled.
        EXPECT_TRUE(Korvane::UpdateManager::GetResources(transfer, url, tree, fields)) << url;
        std::vector<std::pair<std::string, std::string>> list;
        // The empty default turns a tree without a "resources" member into an empty list instead
        // of an exception.
        for (const auto& child : tree.get_child("resources", {}))
            list.emplace_back(child.second.get<std::string>("product_sku"), child.second.get<std::string>("version"));
        return list;
    }

    std::string Download(HttpTransfer& transfer, const std::string& url, int64_t offset)
    {
        // An offset of 0 asks for the whole file; a larger one resumes from that byte.
        transfer.SetResumeOffset(offset);
        transfer.Request(url, {});
        std::ostringstream out;
        // Nothing is read when the request failed, so the result is then empty; otherwise chunks
        // are appended until CanRead turns false.
        if (transfer.IsOk())
            while (transfer.CanRead())
                transfer.ReadChunk(out);
        return out.str();
    }

    fs::path root;
    std::unique_ptr<SampleResourcesServer> server;
};

TEST_F(SampleServerClientTest, ResourcesRequestOfTheUpdaterReachesEveryNamedProductAndItsChannel)
{
    using List = std::vector<std::pair<std::string, std::string>>;
    // Taken from the updater so the field name is the one it really sends.
    const std::string header = Korvane::UpdateManager::AffinityHeaderName();
    // "nobody" has no description and is left out; the others come back in request order.
    EXPECT_EQ((List{{"demo one", "2.0"}, {"other", "7.0"}}), Latest({"demo one", "nobody", "other"}, {}));
    // The staging field gives "demo one" its 2.1 description, while "other", which has no staging
    // file, keeps 7.0.
    EXPECT_EQ((List{{"other", "7.0"}, {"demo one", "2.1"}}), Latest({"other", "demo one"}, {{header, "staging"}}));
    // With no "nightly" description the default 2.0 is answered.
    EXPECT_EQ((List{{"demo one", "2.0"}}), Latest({"demo one"}, {{header, "nightly"}}));
}

TEST_F(SampleServerClientTest, InstallerDownloadsWholeAndResumesThroughTheUpdatersTransfer)
{
    HttpTransfer transfer;
    boost::property_tree::ptree tree;
    ASSERT_TRUE(Korvane::UpdateManager::GetResources(
        transfer, Korvane::UpdateManager::BuildResourcesUrl(server->BaseUrl(), "soft", {"demo one"}, "mac", "latest"),
        tree, {}));
    const auto& description = tree.get_child("resources").begin()->second;
    const std::string permalink = description.get<std::string>("permalink");
    const std::string content = Installer();
    // The server measures the installer itself: 31890 bytes, written as a string.
    EXPECT_EQ(std::to_string(content.size()), description.get<std::string>("size"));

    // The file name holds spaces: they travel as %2520 and must still name the file.
    EXPECT_EQ(content, Download(transfer, permalink, 0));
    EXPECT_EQ(TransferState::Complete, transfer.GetState());
    EXPECT_EQ(".zip", transfer.GetExtension());

    // 31890 / 2 = 15945, so the resumed download must return the last 15945 bytes.
    const int64_t half = static_cast<int64_t>(content.size() / 2);
    EXPECT_EQ(content.substr(static_cast<size_t>(half)), Download(transfer, permalink, half));
    EXPECT_EQ(TransferState::Complete, transfer.GetState());
    // Partial content, while GetTotalSize still reports the whole 31890 bytes.
    EXPECT_EQ(206, transfer.GetStatus());
    EXPECT_EQ(static_cast<int64_t>(content.size()), transfer.GetTotalSize());

    // Resuming a complete file: 416 with the total, accepted as nothing left to read.
    EXPECT_EQ("", Download(transfer, permalink, static_cast<int64_t>(content.size())));
    EXPECT_EQ(416, transfer.GetStatus());
    EXPECT_TRUE(transfer.IsOk());
    EXPECT_EQ(TransferState::Complete, transfer.GetState());
}
} // namespace
