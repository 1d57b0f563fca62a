// BackgroundDownloader against the local test server: first download, resume, stop, interruption,
// verification, component lists and hostile answers.
#include "BackgroundDownloader.h"
#include "TestHttpServer.h"
#include "TransferTestUtil.h"

#include <Poco/Net/ServerSocket.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

using namespace Korvane::UpdateManager;
using namespace TestSupport;
using namespace TransferTest;
using Data = BackgroundDownloader::Data;

namespace
{
const int64_t MiB = 1048576;

Data Item(const TestHttpServer& server, const std::string& resource, const std::string& path, const std::string& body,
          int64_t downloaded = 0)
{
    Data d;
    d.url = server.BaseUrl() + resource;
    d.path = path;
    d.checksum = Md5Of(body);
    d.size = static_cast<int64_t>(body.size());
    d.downloaded = downloaded;
    return d;
}

std::string RangeOf(const RecordedRequest& request)
{
    auto it = request.headers.find("Range");
    return it == request.headers.end() ? std::string() : it->second;
}
} // namespace

TEST(BackgroundDownloader, FirstDownloadCompletesAndVerifies)
{
    TestHttpServer server;
    ScratchDir dir;
    const std::string body = MakeBody(3 * MiB + 123);
    server.AddResource("/files/Product-1.dmg", body);
    LogCapture log({"download"});
    BackgroundDownloader downloader;
    Data d = Item(server, "/files/Product-1.dmg", dir / "product \"1\" & co.dmg", body);
    downloader.StartDownload(d, true);
    EXPECT_EQ(DownloadState::Complete, Finish(downloader));

    EXPECT_TRUE(body == ReadFile(d.path));
    EXPECT_EQ(d.checksum, downloader.GetComputedChecksum());
    EXPECT_EQ(".dmg", downloader.GetExtension());
    EXPECT_DOUBLE_EQ(1.0, downloader.GetProgress());
    EXPECT_EQ(static_cast<int64_t>(body.size()), downloader.GetBytesOnDisk());
    EXPECT_EQ(-1, downloader.GetComponentIndex());
    const auto requests = server.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("", RangeOf(requests[0]));
    EXPECT_TRUE(log.Contains("HttpDownload Start " + d.url + " -> \"" + dir.Path() +
                             "/product &\"1&\" && co.dmg\" (expected size: " + std::to_string(body.size()) +
                             ", checksum: " + d.checksum + "\n"));
    EXPECT_TRUE(log.Contains("Download complete (\""));
    EXPECT_TRUE(log.Contains("Checksum : '" + d.checksum + "'. Expected: '" + d.checksum + "'"));
}

TEST(BackgroundDownloader, ResumeBacksOffAndCompletes)
{
    const std::string body = MakeBody(2 * MiB + 777);
    struct Case
    {
        const char* name;
        int64_t onDisk;         // bytes of a correct partial file (-1: no file)
        int64_t callerDownloaded;
        std::string expectedRange;
    };
    const Case cases[] = {
        {"1 MiB partial", MiB, MiB, "bytes=" + std::to_string(MiB - 32768) + "-"},
        {"20000 bytes restart from 0", 20000, 20000, ""},
        {"32769 bytes resume from 1", 32769, 32769, "bytes=1-"},
        {"caller's count replaced by the file's size", MiB, 5, "bytes=" + std::to_string(MiB - 32768) + "-"},
        {"no file but a count", -1, 4096, ""},
    };
    for (const auto& c : cases)
    {
        TestHttpServer server;
        ScratchDir dir;
        server.AddResource("/p.pkg", body);
        Data d = Item(server, "/p.pkg", dir / "p.pkg", body, c.callerDownloaded);
        if (c.onDisk >= 0)
        {
            // The last 32 KiB of the partial file are damaged: they must be fetched again.
            std::string partial = body.substr(0, static_cast<size_t>(c.onDisk));
            for (size_t i = partial.size() > 32768 ? partial.size() - 32768 : 0; i < partial.size(); ++i)
                partial[i] = static_cast<char>(~partial[i]);
            WriteFile(d.path, partial);
        }
        BackgroundDownloader downloader;
        downloader.StartDownload(d, true);
        EXPECT_EQ(DownloadState::Complete, Finish(downloader)) << c.name;
        EXPECT_TRUE(body == ReadFile(d.path)) << c.name;
        const auto requests = server.Requests();
        ASSERT_EQ(1u, requests.size()) << c.name;
        EXPECT_EQ(c.expectedRange, RangeOf(requests[0])) << c.name;
    }
}

TEST(BackgroundDownloader, StopLeavesPausedAndAResumeCompletes)
{
    TestHttpServer server;
    ScratchDir dir;
    const std::string body = MakeBody(4 * MiB);
    server.AddResource("/slow.pkg", body);
    Fault slow;
    slow.bodyDelayMs = 2;
    server.SetFault("/slow.pkg", slow);
    BackgroundDownloader downloader;
    Data d = Item(server, "/slow.pkg", dir / "slow.pkg", body);
    downloader.StartDownload(d, true);
    ASSERT_TRUE(WaitFor([&] { return downloader.GetBytesOnDisk() > 100000; }));
    downloader.StopDownload(true);
    EXPECT_FALSE(downloader.HasJob());
    EXPECT_EQ(DownloadState::Paused, downloader.GetState());
    const int64_t kept = downloader.GetBytesOnDisk();
    EXPECT_LT(kept, static_cast<int64_t>(body.size()));
    EXPECT_EQ(kept, GetFileSize(d.path));
    EXPECT_TRUE(body.substr(0, static_cast<size_t>(kept)) == ReadFile(d.path));
    EXPECT_GT(downloader.GetProgress(), 0.0);
    EXPECT_LT(downloader.GetProgress(), 1.0);

    server.ClearFault("/slow.pkg");
    downloader.StartDownload(d, true);
    EXPECT_EQ(DownloadState::Complete, Finish(downloader));
    EXPECT_TRUE(body == ReadFile(d.path));
    const auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("bytes=" + std::to_string(kept - 32768) + "-", RangeOf(requests[1]));
}

TEST(BackgroundDownloader, DestructionStopsAndWaitsForTheJob)
{
    TestHttpServer server;
    ScratchDir dir;
    const std::string body = MakeBody(4 * MiB);
    server.AddResource("/slow.pkg", body);
    Fault slow;
    slow.bodyDelayMs = 5;
    server.SetFault("/slow.pkg", slow);
    const std::string path = dir / "slow.pkg";
    {
        BackgroundDownloader downloader;
        downloader.StartDownload(Item(server, "/slow.pkg", path, body), true);
        ASSERT_TRUE(WaitFor([&] { return downloader.GetBytesOnDisk() > 0; }));
    }
    // The job has ended: the file no longer grows and holds a correct prefix.
    const int64_t size = GetFileSize(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(size, GetFileSize(path));
    EXPECT_TRUE(body.substr(0, static_cast<size_t>(size)) == ReadFile(path));
}

TEST(BackgroundDownloader, InterruptionIsResumedByTheNextStart)
{
    TestHttpServer server;
    ScratchDir dir;
    const std::string body = MakeBody(MiB);
    server.AddResource("/i.dmg", body);
    Fault cut;
    cut.cutAfterBytes = 300001;
    cut.cutTimes = 1;
    server.SetFault("/i.dmg", cut);
    BackgroundDownloader downloader;
    Data d = Item(server, "/i.dmg", dir / "i.dmg", body);
    downloader.StartDownload(d, true);
    EXPECT_EQ(DownloadState::Interrupted, Finish(downloader));
    EXPECT_EQ(300001, downloader.GetBytesOnDisk());
    EXPECT_EQ(300001, GetFileSize(d.path));

    downloader.StartDownload(d, true);
    EXPECT_EQ(DownloadState::Complete, Finish(downloader));
    EXPECT_TRUE(body == ReadFile(d.path));
    EXPECT_EQ("bytes=" + std::to_string(300001 - 32768) + "-", RangeOf(server.Requests().at(1)));
}

TEST(BackgroundDownloader, VerificationOutcomes)
{
    const std::string body = MakeBody(100000);
    std::string upper = Md5Of(body);
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case
    {
        const char* name;
        std::string checksum;
        Fault fault;
        DownloadState state;
        std::string logText;
    };
    Fault noLength;
    noLength.omitContentLength = true;
    const Case cases[] = {
        {"matching", Md5Of(body), Fault(), DownloadState::Complete, "Checksum : '"},
        {"wrong", Md5Of("other"), Fault(), DownloadState::Error, "Bad checksum for "},
        {"upper case never matches", upper, Fault(), DownloadState::Error, "Bad checksum for "},
        {"empty skips the check", "", Fault(), DownloadState::Complete, ". Can't verify download."},
        {"no Content-Length", Md5Of(body), noLength, DownloadState::Error, "Invalid expected size for "},
    };
    for (const auto& c : cases)
    {
        TestHttpServer server;
        ScratchDir dir;
        server.AddResource("/v.zip", body);
        server.SetFault("/v.zip", c.fault);
        LogCapture log({"download"});
        BackgroundDownloader downloader;
        Data d = Item(server, "/v.zip", dir / "v.zip", body);
        d.checksum = c.checksum;
        downloader.StartDownload(d, true);
        EXPECT_EQ(c.state, Finish(downloader)) << c.name;
        EXPECT_TRUE(log.Contains(c.logText)) << c.name;
        const std::string expectedSlot = c.checksum.empty() ? std::string() : Md5Of(ReadFile(d.path));
        EXPECT_EQ(expectedSlot, downloader.GetComputedChecksum()) << c.name;
    }
}

TEST(BackgroundDownloader, SizeMismatchIsAnError)
{
    TestHttpServer server;
    ScratchDir dir;
    const std::string body = MakeBody(240000);
    server.AddResource("/s.pkg", body);
    Data d = Item(server, "/s.pkg", dir / "s.pkg", body);
    // A stale file longer than the server's: the resumed copy keeps the stale tail.
    WriteFile(d.path, body + std::string(10000, 'z'));
    LogCapture log({"download"});
    BackgroundDownloader downloader;
    downloader.StartDownload(d, true);
    EXPECT_EQ(DownloadState::Error, Finish(downloader));
    EXPECT_TRUE(log.Contains("The size of " + d.path + " is 250000 while 240000 is expected"));
}

TEST(BackgroundDownloader, FailuresFollowTheResumableRule)
{
    const std::string body = MakeBody(200000);
    struct Case
    {
        const char* name;
        int64_t onDisk;
        bool refused;
        int status;
        DownloadState state;
    };
    const Case cases[] = {
        {"refused connection", 0, true, 0, DownloadState::Interrupted},
        {"404 with nothing kept", 0, false, 404, DownloadState::Error},
        {"404 with 65536 bytes kept (offset 32768)", 65536, false, 404, DownloadState::Error},
        {"404 with 65537 bytes kept (offset 32769)", 65537, false, 404, DownloadState::Interrupted},
    };
    for (const auto& c : cases)
    {
        ScratchDir dir;
        TestHttpServer server;
        server.AddResource("/f.pkg", body);
        Fault fault;
        fault.status = c.status;
        server.SetFault("/f.pkg", fault);
        Data d = Item(server, "/f.pkg", dir / "f.pkg", body);
        if (c.refused)
        {
            Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
            d.url = "http://127.0.0.1:" + std::to_string(socket.address().port()) + "/f.pkg";
            socket.close();
        }
        if (c.onDisk > 0)
            WriteFile(d.path, body.substr(0, static_cast<size_t>(c.onDisk)));
        BackgroundDownloader downloader;
        downloader.StartDownload(d, true);
        EXPECT_EQ(c.state, Finish(downloader)) << c.name;
        EXPECT_EQ(c.onDisk, GetFileSize(d.path)) << c.name << ": the file is kept";
    }
}

TEST(BackgroundDownloader, ComponentListDownloadsEachFileInTurn)
{
    TestHttpServer server;
    ScratchDir dir;
    const std::vector<std::string> bodies = {MakeBody(100000, 1), MakeBody(300000, 2), MakeBody(50000, 3)};
    const std::vector<std::string> names = {"/c/a.pkg", "/c/b.zip", "/c/c.dmg"};
    std::vector<Data> list;
    for (size_t i = 0; i < bodies.size(); ++i)
    {
        server.AddResource(names[i], bodies[i]);
        list.push_back(Item(server, names[i], dir / ("comp" + std::to_string(i)), bodies[i]));
    }
    // The second one's file does not match its count: it is downloaded from the start.
    WriteFile(list[1].path, bodies[1].substr(0, 100000));
    list[1].downloaded = 90000;

    BackgroundDownloader downloader;
    downloader.SetComponents(list);
    EXPECT_EQ(DownloadState::Complete, Finish(downloader));
    EXPECT_EQ(-1, downloader.GetComponentIndex());
    EXPECT_EQ(450000, downloader.GetTotalSize());
    const std::vector<std::string> extensions = {".pkg", ".zip", ".dmg"};
    EXPECT_EQ(extensions, downloader.GetExtensions());
    for (size_t i = 0; i < bodies.size(); ++i)
    {
        EXPECT_TRUE(bodies[i] == ReadFile(list[i].path));
        EXPECT_EQ(Md5Of(bodies[i]), downloader.GetComputedChecksums()[i]);
    }
    for (const auto& request : server.Requests())
        EXPECT_EQ("", RangeOf(request));
    EXPECT_EQ(1u, server.ConnectionCount()) << "one session serves the whole list";
}

TEST(BackgroundDownloader, ComponentWithBadChecksumStopsTheList)
{
    TestHttpServer server;
    ScratchDir dir;
    const std::vector<std::string> bodies = {MakeBody(100000, 1), MakeBody(300000, 2), MakeBody(50000, 3)};
    std::vector<Data> list;
    for (size_t i = 0; i < bodies.size(); ++i)
    {
        const std::string name = "/c" + std::to_string(i) + ".pkg";
        server.AddResource(name, bodies[i]);
        list.push_back(Item(server, name, dir / ("comp" + std::to_string(i)), bodies[i]));
    }
    list[1].checksum = Md5Of("not this");
    BackgroundDownloader downloader;
    downloader.SetComponents(list);
    EXPECT_EQ(DownloadState::Error, Finish(downloader));
    EXPECT_EQ(1, downloader.GetComponentIndex());
    EXPECT_EQ(2u, server.Requests().size()) << "the third component is not fetched";
    // First component counted in full, the second as far as its progress went.
    EXPECT_NEAR((100000.0 + 300000.0) / 450000.0, downloader.GetProgress(), 1e-9);
    EXPECT_FALSE(boost::filesystem::exists(list[2].path));
}

TEST(BackgroundDownloader, FtpStartsNothing)
{
    ScratchDir dir;
    BackgroundDownloader downloader;
    Data d;
    d.url = "FTP://127.0.0.1/file.pkg";
    d.path = dir / "file.pkg";
    d.size = 10;
    downloader.StartDownload(d, true);
    EXPECT_EQ(DownloadState::Idle, Finish(downloader));
    EXPECT_FALSE(boost::filesystem::exists(d.path));
    EXPECT_TRUE(downloader.GetComputedChecksum().empty());
}

TEST(BackgroundDownloader, HostileAnswersStayInsideTheDestination)
{
    const std::string body = MakeBody(100000);
    struct Case
    {
        const char* name;
        Fault fault;
        int64_t onDisk; // partial file already present
        DownloadState state;
    };
    Fault disposition;
    disposition.contentDisposition = "attachment; filename=\"../../../../tmp/evil.sh\"";
    Fault hugeLength;
    hugeLength.contentLengthText = "9223372036854775807";
    Fault negativeLength;
    negativeLength.contentLengthText = "-100000";
    Fault extra;
    extra.extraBytes = 100000;
    Fault ignoresRange;
    ignoresRange.ignoreRange = true;
    Fault wrongStart;
    wrongStart.rangeStartOverride = 1000;
    Fault overflowingTotal;
    overflowingTotal.status = 416;
    overflowingTotal.contentRange = "bytes */18446744073709551615";
    const Case cases[] = {
        {"path in Content-Disposition", disposition, 0, DownloadState::Complete},
        {"huge Content-Length", hugeLength, 0, DownloadState::Interrupted},
        {"negative Content-Length", negativeLength, 0, DownloadState::Error},
        {"body longer than announced", extra, 0, DownloadState::Complete},
        {"Range ignored: whole file written from the start", ignoresRange, 60000, DownloadState::Complete},
        {"206 from another offset", wrongStart, 60000, DownloadState::Error},
        {"416 with a total beyond 64 bits", overflowingTotal, 60000, DownloadState::Error},
    };
    for (const auto& c : cases)
    {
        TestHttpServer server;
        ScratchDir dir;
        server.AddResource("/h.pkg", body);
        server.SetFault("/h.pkg", c.fault);
        boost::filesystem::create_directories(dir / "downloads");
        Data d = Item(server, "/h.pkg", dir / "downloads/h.pkg", body);
        if (c.onDisk > 0)
            WriteFile(d.path, body.substr(0, static_cast<size_t>(c.onDisk)));
        BackgroundDownloader downloader;
        downloader.StartDownload(d, true);
        EXPECT_EQ(c.state, Finish(downloader)) << c.name;
        if (c.state == DownloadState::Complete)
        {
            EXPECT_TRUE(body == ReadFile(d.path)) << c.name;
        }
        EXPECT_FALSE(downloader.GetExtension().find('/') != std::string::npos) << c.name;
        // Nothing but the destination file was written.
        std::vector<std::string> entries;
        for (const auto& entry : boost::filesystem::recursive_directory_iterator(dir.Path()))
            entries.push_back(entry.path().string());
        EXPECT_EQ((std::vector<std::string>{dir / "downloads", d.path}), entries) << c.name;
        EXPECT_GE(downloader.GetProgress(), 0.0) << c.name;
        EXPECT_LE(downloader.GetProgress(), 1.0) << c.name;
    }
}

TEST(BackgroundDownloader, FileHelpers)
{
    ScratchDir dir;
    WriteFile(dir / "abc", "abc");
    WriteFile(dir / "empty", "");
    const std::string big = MakeBody(8192 * 3 + 5);
    WriteFile(dir / "big", big);
    boost::filesystem::create_directories(dir / "folder");
    struct Case
    {
        std::string path;
        int64_t size;
        std::string md5;
    };
    const Case cases[] = {
        {dir / "missing", 0, ""},
        {dir / "abc", 3, "900150983cd24fb0d6963f7d28e17f72"}, // RFC 1321 test vector
        {dir / "empty", 0, "d41d8cd98f00b204e9800998ecf8427e"},
        {dir / "big", static_cast<int64_t>(big.size()), Md5Of(big)},
        {dir / "folder", 0, "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.size, GetFileSize(c.path)) << c.path;
        EXPECT_EQ(c.md5, GetFileMd5(c.path)) << c.path;
    }
}
