// The real updater binary against a misbehaving local server and against installers that pass
// verification but are damaged or hostile. Each case checks what the user sees (window message,
// exit status, relaunch or not) and what is left on disk.
#include "TestHttpServer.h"
#include "E2ESupport.h"
#include "UpdaterProcess.h"
#include "ZipBuilder.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using E2E::UpdaterProcess;
using namespace E2E;
using Faults::BuildZip;
using Faults::ZipEntry;

namespace
{
// Substrings of the window messages the updater writes to its output, matched by the checks below.
const char* const UpdateFailed = "message: \"Update failed.\"";
const char* const InstallFailed = "message: \"Install failed.\"";
const char* const Installing = "message: \"Install in progress...\"";

// Gives 0 instead of throwing when the file is absent or unreadable, so the polling loops can
// start before the archive exists.
int64_t SizeOrZero(const std::string& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

// One product release on a local server and runs of the real updater for it.
class FaultRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each run opens the real updater window, so without a display the whole case is skipped
        // instead of failing.
        if (!HasDisplay())
            GTEST_SKIP() << "needs an X display (run under xvfb-run)";
        // Non-alphanumeric characters become '-', so a parameterized name such as
        // "InstallsOnlyTheVerifiedFile/BodyLongerThanAnnounced" gives a usable file name and SKU;
        // the process id keeps parallel test processes apart in the shared download folder.
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : test)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '-';
        name = "fault-" + test + "-" + std::to_string(getpid());
        sku = "FLT" + test;
        recordFile = scratch / "argv.txt";
        // Name of a folder under /tmp that the hostile archives try to write into; its presence
        // after a run means an entry escaped.
        escape = "korvane-escape-" + std::to_string(getpid());
    }
    void TearDown() override
    {
        std::error_code error;
        // Removed even if an assertion failed, so a leftover escape folder cannot affect the next
        // case; a removal error is ignored.
        fs::remove_all("/tmp/" + escape, error);
    }

    // The layout the checks rely on: the archive and its ".confirm" file sit beside each other in
    // the download folder, and extraction yields a folder named after the product.
    std::string ResourcesPath() const { return "/api/resources/soft/" + sku + "/mac/latest"; }
    std::string FilePath() const { return "/files/" + name + ".zip"; }
    std::string ArchivePath() const { return DownloadFolder + "/" + name + ".zip"; }
    std::string ConfirmPath() const { return ArchivePath() + ".confirm"; }
    std::string ExtractedFolder() const { return DownloadFolder + "/" + name; }

    // Serves the body at FilePath and a resources answer whose permalink points at it; size is
    // sent as a JSON string of the body's byte count, and the checksum is whatever the caller
    // passes.
    void PublishRelease(const std::string& body, const std::string& checksum)
    {
        server.AddResource(FilePath(), body);
        std::ostringstream json;
        json << "{\"resources\":[{\"product_sku\":\"" << sku << "\",\"product_id\":\"\",\"name\":\"Fault\","
             << "\"permalink\":\"" << server.BaseUrl() << FilePath() << "\",\"version\":\"2.0.0\","
             << "\"resources_site_link\":\"http://127.0.0.1/p\",\"size\":\"" << body.size() << "\","
             << "\"checksum\":\"" << checksum << "\"}]}";
        server.AddResource(ResourcesPath(), json.str(), {{"Content-Type", "application/json"}});
    }

    // A zip of the product's folder with one payload file, published with its true MD5.
    std::string PublishPayload(size_t size, unsigned seed)
    {
        // The zip holds the product folder entry and one payload file, so after extraction the
        // payload is found at ExtractedFolder()/payload.bin.
        const std::string payload = RandomBytes(size, seed);
        const std::string zip = BuildZip({{name + "/", ""}, {name + "/payload.bin", payload}});
        PublishRelease(zip, Md5(zip));
        return payload;
    }

    std::unique_ptr<UpdaterProcess> Run()
    {
        // Runs are numbered so each keeps its own output file; the recorder after "--" is the
        // command the updater relaunches, and RECORD_ARGV_FILE tells it where to write its
        // arguments.
        ++runs;
        return std::make_unique<UpdaterProcess>(
            std::vector<std::string>{"--product-sku", sku, "--server", server.BaseUrl(), "--", recorder, "again"},
            std::map<std::string, std::string>{{"KORVANE_UPDATER_LOG", "1"}, {"RECORD_ARGV_FILE", recordFile}},
            scratch / ("output" + std::to_string(runs) + ".txt"));
    }

    // The recorder writes its argument file only when started, so the file's existence is the sign
    // of a relaunch.
    bool Relaunched() const { return fs::exists(recordFile); }

    // With withRange false every request for the archive counts; with true only resumed requests
    // carrying a Range header do.
    size_t FileRequests(bool withRange) const
    {
        size_t count = 0;
        for (const auto& request : server.Requests())
            if (request.uri == FilePath() && (!withRange || request.headers.count("Range") > 0))
                ++count;
        return count;
    }

    // The run ended through the window's normal close after a verified install and relaunched.
    void ExpectInstalled(UpdaterProcess& updater, const std::string& payload)
    {
        const std::string output = updater.Output();
        // Status 0, the relaunch, the exact payload bytes and the removal of both archive and
        // confirm file together mark a finished install.
        EXPECT_EQ(updater.Status(), 0) << output;
        EXPECT_TRUE(Relaunched()) << output;
        EXPECT_EQ(ReadFile(ExtractedFolder() + "/payload.bin"), payload) << output;
        EXPECT_FALSE(fs::exists(ArchivePath()));
        EXPECT_FALSE(fs::exists(ConfirmPath()));
        ExpectOnlyOwnFiles();
    }

    // The download failed: "Update failed.", window closed with status 0, nothing installed.
    void ExpectDownloadFailed(UpdaterProcess& updater)
    {
        const std::string output = updater.Output();
        EXPECT_EQ(updater.Status(), 0) << output;
        // The failure message must appear while the install message must not, showing that the
        // failed download never reached the install step.
        EXPECT_NE(output.find(UpdateFailed), std::string::npos) << output;
        EXPECT_EQ(output.find(Installing), std::string::npos) << output;
        EXPECT_FALSE(Relaunched());
        EXPECT_FALSE(fs::exists(ExtractedFolder()));
        EXPECT_FALSE(fs::exists(ConfirmPath()));
        ExpectOnlyOwnFiles();
    }

    // Whatever the runs added to the download folder belongs to this product.
    void ExpectOnlyOwnFiles()
    {
        // Every added entry must start with the product name, which the archive, its confirm file
        // and the extracted folder all do; anything else means a stray write.
        for (const std::string& added : guard.Added())
            EXPECT_EQ(added.compare(0, name.size(), name), 0) << added;
        EXPECT_FALSE(fs::exists("/tmp/" + escape));
    }

    DownloadFolderGuard guard;
    TestSupport::ScratchDir scratch;
    TestSupport::TestHttpServer server;
    const std::string recorder = TEST_BINARY_DIR "/tests/record_argv";
    std::string name;
    std::string sku;
    std::string recordFile;
    std::string escape;
    int runs = 0;
};

// Cut offsets for successive attempts, drawn from a fixed seed (reported on failure).
std::vector<int64_t> RandomCuts(size_t count, int64_t maxOffset, unsigned seed)
{
    // A fixed seed makes the cuts the same on every run so a failure can be reproduced; offsets
    // are drawn inclusively from 1 to maxOffset, so no attempt is cut at byte 0.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int64_t> offset(1, maxOffset);
    std::vector<int64_t> cuts;
    for (size_t i = 0; i < count; ++i)
        cuts.push_back(offset(generator));
    return cuts;
}

std::string Describe(const std::vector<int64_t>& cuts)
{
    // Space-separated list of the cuts, printed with a failed count so the offsets can be
    // replayed.
    std::string text;
    for (int64_t cut : cuts)
        text += std::to_string(cut) + " ";
    return text;
}
} // namespace

// ---------------------------------------------------------------------------
// Bodies cut at varying places

TEST_F(FaultRun, BodyCutAtRandomOffsetsOnFourAttemptsEndsInAVerifiedInstall)
{
    const std::string payload = PublishPayload(512 * 1024, 11);
    TestSupport::Fault fault;
    // Each cut is shorter than what is left of the body, so all four take effect.
    fault.cutSequence = RandomCuts(4, 100 * 1024, 1101);
    server.SetFault(FilePath(), fault);

    auto updater = Run();
    ASSERT_TRUE(updater->Wait(120s)) << updater->Output();
    ExpectInstalled(*updater, payload);
    // Five requests in all: the first full request plus four resumes, and those four are the ones
    // carrying a Range header.
    EXPECT_EQ(FileRequests(false), 5u) << "cuts: " << Describe(fault.cutSequence);
    EXPECT_EQ(FileRequests(true), 4u) << "cuts: " << Describe(fault.cutSequence);
}

TEST_F(FaultRun, BodyCutOnEveryAttemptFailsAndKeepsThePartialFileUnconfirmed)
{
    const std::string payload = PublishPayload(512 * 1024, 12);
    TestSupport::Fault fault;
    // Six attempts of at most 60 KiB each reach at most 360 KiB of a 512 KiB payload, so the
    // download never completes and there are always enough cuts left.
    fault.cutSequence = RandomCuts(20, 60 * 1024, 1201);
    server.SetFault(FilePath(), fault);

    auto updater = Run();
    ASSERT_TRUE(updater->Wait(120s)) << updater->Output();
    ExpectDownloadFailed(*updater);
    // Five restarts after the first attempt, then the window gives up.
    EXPECT_EQ(FileRequests(false), 6u) << "cuts: " << Describe(fault.cutSequence);
    // The partial archive stays on disk, larger than zero and smaller than the payload, while the
    // confirm file is never written (checked in ExpectDownloadFailed).
    EXPECT_GT(SizeOrZero(ArchivePath()), 0);
    EXPECT_LT(SizeOrZero(ArchivePath()), static_cast<int64_t>(payload.size()));
}

// ---------------------------------------------------------------------------
// A server that misreports what it sends

struct ServerFault
{
    const char* name;
    // Builds the server fault from the published zip, so cases can derive lengths or a replacement
    // body from it.
    TestSupport::Fault (*make)(const std::string& body);
    // Chooses between the install checks and the download-failure checks for the case.
    bool installs; // the file that arrives is still the published one
};

// Lets gtest print a case by its name instead of dumping the function pointer.
void PrintTo(const ServerFault& c, std::ostream* out)
{
    *out << c.name;
}

class ServerFaultRun : public FaultRun, public ::testing::WithParamInterface<ServerFault>
{
};

TEST_P(ServerFaultRun, InstallsOnlyTheVerifiedFile)
{
    const std::string payload = RandomBytes(384 * 1024, 21);
    const std::string zip = BuildZip({{name + "/", ""}, {name + "/payload.bin", payload}});
    PublishRelease(zip, Md5(zip));
    // The fault is attached after publishing, so the resources answer stays correct and only the
    // file transfer misbehaves.
    server.SetFault(FilePath(), GetParam().make(zip));

    auto updater = Run();
    ASSERT_TRUE(updater->Wait(120s)) << updater->Output();
    if (GetParam().installs)
        ExpectInstalled(*updater, payload);
    else
        ExpectDownloadFailed(*updater);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFaultRun,
    ::testing::Values(
        // The resumed request is answered 200 with the whole file: it is written from the start.
        ServerFault{"WholeFileAnswerToARangeRequest",
                    [](const std::string&) {
                        TestSupport::Fault f;
                        // The first attempt is cut at byte 100000; the resume then gets the whole
                        // file with status 200, which must replace the partial file instead of
                        // being appended to it.
                        f.cutSequence = {100000};
                        f.ignoreRange = true;
                        return f;
                    },
                    true},
        // 206 from byte 0 whatever was asked: every resume is refused, the window gives up.
        ServerFault{"ContentRangeStartsBeforeTheAskedOffset",
                    [](const std::string&) {
                        TestSupport::Fault f;
                        f.cutSequence = {100000};
                        // Each resumed request is answered with a range from byte 0, which does
                        // not match the asked offset.
                        f.rangeStartOverride = 0;
                        return f;
                    },
                    false},
        // 206 from further on than asked, on the very first request.
        ServerFault{"ContentRangeStartsAfterTheAskedOffset",
                    [](const std::string&) {
                        TestSupport::Fault f;
                        // With no cut, the mismatch already occurs on the first request, whose
                        // offset is 0.
                        f.rangeStartOverride = 150000;
                        return f;
                    },
                    false},
        // The file changes on the server between the cut attempt and the resume.
        ServerFault{"FileChangedBetweenAttempts",
                    [](const std::string& body) {
                        TestSupport::Fault f;
                        f.cutSequence = {150000};
                        // The replacement has the same size but other bytes, so a resume from
                        // 150000 joins two different files and the MD5 check fails.
                        f.changedBody = RandomBytes(body.size(), 22);
                        return f;
                    },
                    false},
        // Junk after the announced body never reaches the file.
        ServerFault{"BodyLongerThanAnnounced",
                    [](const std::string&) {
                        TestSupport::Fault f;
                        // 5000 extra bytes follow the announced body; installs is true, so they
                        // must not reach the archive.
                        f.extraBytes = 5000;
                        return f;
                    },
                    true},
        // A shorter announced length agrees with what arrives, but the checksum does not.
        ServerFault{"LengthAnnouncedShorterThanTheFile",
                    [](const std::string& body) {
                        TestSupport::Fault f;
                        // The announced length is 4096 bytes short, so the transfer looks complete
                        // but the file lacks its tail and fails the checksum.
                        f.contentLengthOverride = static_cast<int64_t>(body.size()) - 4096;
                        return f;
                    },
                    false},
        // A longer announced length is never reached: every attempt is interrupted.
        ServerFault{"LengthAnnouncedLongerThanTheFile",
                    [](const std::string& body) {
                        TestSupport::Fault f;
                        // The announced length is 4096 bytes past the real body, so every attempt
                        // ends short of it.
                        f.contentLengthOverride = static_cast<int64_t>(body.size()) + 4096;
                        return f;
                    },
                    false}),
    [](const ::testing::TestParamInfo<ServerFault>& info) { return std::string(info.param.name); });

TEST_F(FaultRun, AfterAFileChangedOnTheServerTheNextRunInstallsTheNewRelease)
{
    const std::string oldZip = BuildZip({{name + "/", ""}, {name + "/payload.bin", RandomBytes(256 * 1024, 31)}});
    PublishRelease(oldZip, Md5(oldZip));
    const std::string newPayload = RandomBytes(256 * 1024, 32);
    const std::string newZip = BuildZip({{name + "/", ""}, {name + "/payload.bin", newPayload}});
    // The same size means the resources answer's size fits both files, so only their content tells
    // them apart.
    ASSERT_EQ(newZip.size(), oldZip.size());
    TestSupport::Fault fault;
    fault.cutSequence = {120000};
    fault.changedBody = newZip;
    server.SetFault(FilePath(), fault);

    auto first = Run();
    ASSERT_TRUE(first->Wait(120s)) << first->Output();
    ExpectDownloadFailed(*first);
    // Its first 120000 bytes come from the old zip and the rest from the new one; the second run
    // has to deal with this leftover.
    ASSERT_TRUE(fs::exists(ArchivePath())); // the mixed file is left behind

    // The server now describes the new file consistently.
    server.ClearFault(FilePath());
    // Published again with the new zip's MD5, so the second run has a consistent answer and must
    // not reuse the mixed file.
    PublishRelease(newZip, Md5(newZip));
    auto second = Run();
    ASSERT_TRUE(second->Wait(120s)) << second->Output();
    ExpectInstalled(*second, newPayload);
}

// ---------------------------------------------------------------------------
// A server that never answers: the 10-second time-outs end the wait

TEST_F(FaultRun, SilentDownloadIsEndedByTheTimeOutAndRetried)
{
    const std::string payload = PublishPayload(64 * 1024, 41);
    TestSupport::Fault silent;
    silent.neverRespond = true;
    server.SetFault(FilePath(), silent);

    const auto start = std::chrono::steady_clock::now();
    auto updater = Run();
    // Once the first download request hangs, later ones are served normally.
    while (FileRequests(false) == 0 && updater->Running())
        std::this_thread::sleep_for(10ms);
    server.ClearFault(FilePath());

    ASSERT_TRUE(updater->Wait(120s)) << updater->Output();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Nine seconds, just under the time-out, is the least a run that waited it out can take.
    EXPECT_GE(elapsed, 9s);
    // The first restart is logged with its count, showing that the retry followed the time-out.
    EXPECT_NE(updater->Output().find("restarting the download (1)"), std::string::npos) << updater->Output();
    ExpectInstalled(*updater, payload);
}

// ---------------------------------------------------------------------------
// Broken answers to the resources request: the update cannot start

struct BadAnswer
{
    const char* name;
    std::string (*body)();
    TestSupport::Fault fault;
};

void PrintTo(const BadAnswer& c, std::ostream* out)
{
    *out << c.name;
}

class BadAnswerRun : public FaultRun, public ::testing::WithParamInterface<BadAnswer>
{
};

TEST_P(BadAnswerRun, EndsWithStatusOneBeforeTheWindowShows)
{
    // A valid archive is served so the failure can only come from the resources answer, whose body
    // is then published again with the broken case.
    PublishPayload(16 * 1024, 51);
    server.AddResource(ResourcesPath(), GetParam().body(), {{"Content-Type", "application/json"}});
    server.SetFault(ResourcesPath(), GetParam().fault);

    auto updater = Run();
    ASSERT_TRUE(updater->Wait(60s)) << updater->Output();
    const std::string output = updater->Output();
    // Status 1 with no "window shown" line, no archive request and nothing added to the download
    // folder means the run stopped before any update began.
    EXPECT_EQ(updater->Status(), 1) << output;
    EXPECT_EQ(output.find("window shown"), std::string::npos) << output;
    EXPECT_EQ(FileRequests(false), 0u);
    EXPECT_FALSE(Relaunched());
    EXPECT_TRUE(guard.Added().empty());
}

std::string ValidAnswer()
{
    return "{\"resources\":[{\"product_sku\":\"x\",\"version\":\"2.0.0\",\"permalink\":\"http://127.0.0.1:1/a.zip\","
           "\"size\":\"10\",\"checksum\":\"\"}]}";
}

TestSupport::Fault NoFault()
{
    return TestSupport::Fault();
}

TestSupport::Fault SilentFault()
{
    TestSupport::Fault f;
    f.neverRespond = true;
    return f;
}

TestSupport::Fault CutFault()
{
    TestSupport::Fault f;
    // The connection is cut after 40 bytes, leaving the JSON incomplete.
    f.cutAfterBytes = 40;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadAnswerRun,
    ::testing::Values(
        BadAnswer{"TruncatedJson", [] { return ValidAnswer().substr(0, 60); }, NoFault()},
        BadAnswer{"JsonCutByTheConnection", [] { return ValidAnswer(); }, CutFault()},
        BadAnswer{"JsonNestedTooDeep",
                  [] { return "{\"resources\":" + std::string(5000, '[') + std::string(5000, ']') + "}"; }, NoFault()},
        // Valid JSON, but larger than any description can be.
        BadAnswer{"EnormousJson",
                  [] { return "{\"resources\":[" + std::string(65 * 1024 * 1024, ' ') + "]}"; }, NoFault()},
        BadAnswer{"SilentServer", [] { return ValidAnswer(); }, SilentFault()}),
    [](const ::testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Verified archives that are damaged or hostile: never extracted, never relaunched

struct BadArchive
{
    const char* name;
    std::string (*make)(const std::string& folder, const std::string& escape);
};

void PrintTo(const BadArchive& c, std::ostream* out)
{
    *out << c.name;
}

class BadArchiveRun : public FaultRun, public ::testing::WithParamInterface<BadArchive>
{
};

TEST_P(BadArchiveRun, InstallFailsWithoutWritingAnything)
{
    // Each case gets the product folder name and the escape folder name, so hostile entries aim at
    // the folder checked afterwards.
    const std::string zip = GetParam().make(name, escape);
    PublishRelease(zip, Md5(zip));

    auto updater = Run();
    // A failed install leaves the window open, so the test waits for the buttons, allows half a
    // second for any late writes, checks the process is still running and then kills it.
    ASSERT_TRUE(updater->WaitForOutput("buttons shown", 60s)) << updater->Output();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(updater->Running()) << updater->Output();
    const std::string output = updater->Output();
    EXPECT_NE(output.find(Installing), std::string::npos) << output;
    EXPECT_NE(output.find(InstallFailed), std::string::npos) << output;
    updater->Kill();

    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists(ExtractedFolder()));
    EXPECT_FALSE(fs::exists("/tmp/" + escape)) << "written outside the download folder";
    ExpectOnlyOwnFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArchiveRun,
    ::testing::Values(
        BadArchive{"TruncatedZip",
                   [](const std::string& folder, const std::string&) {
                       const std::string zip = BuildZip({{folder + "/a.bin", RandomBytes(40000, 61)}});
                       // Dropping the last 30 bytes removes the end-of-central-directory record,
                       // which is 22 bytes long without a comment, so the zip cannot be read.
                       return zip.substr(0, zip.size() - 30);
                   }},
        BadArchive{"ParentFolderEntry",
                   [](const std::string& folder, const std::string& escape) {
                       // One harmless entry and one whose name climbs out of the extraction folder
                       // with "..".
                       return BuildZip({{folder + "/a.bin", "fine"}, {"../" + escape + "/evil.bin", "evil"}});
                   }},
        BadArchive{"AbsoluteEntry",
                   [](const std::string& folder, const std::string& escape) {
                       return BuildZip({{folder + "/a.bin", "fine"}, {"/tmp/" + escape + "/evil.bin", "evil"}});
                   }},
        BadArchive{"EntryThroughALink",
                   [](const std::string& folder, const std::string& escape) {
                       // A link entry pointing at the escape folder, followed by a file entry
                       // whose path passes through that link.
                       ZipEntry link{folder + "/link", "/tmp/" + escape, "", true};
                       return BuildZip({link, {folder + "/link/evil.bin", "evil"}});
                   }},
        BadArchive{"DirectoryNamesDifferFromEntries",
                   [](const std::string& folder, const std::string& escape) {
                       // The entry carries a second, escaping name as its third member, so the two
                       // names of the same entry disagree.
                       return BuildZip({{folder + "/a.bin", "fine", "../" + escape + "/evil.bin"}});
                   }}),
    [](const ::testing::TestParamInfo<BadArchive>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The updater killed half way, then started again

TEST_F(FaultRun, KilledDuringTheDownloadTheNextRunEndsInAVerifiedInstall)
{
    const std::string payload = PublishPayload(1024 * 1024, 71);
    TestSupport::Fault slow;
    // A 20 ms delay in the body slows the 1 MiB download enough for the test to kill the process
    // in the middle of it.
    slow.bodyDelayMs = 20;
    server.SetFault(FilePath(), slow);

    auto first = Run();
    // Polls until 128 KiB have been written, then kills the process while the download is still
    // under way.
    while (SizeOrZero(ArchivePath()) < 128 * 1024 && first->Running())
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(first->Running()) << first->Output();
    first->Kill();
    // The kill leaves a partial archive with no confirm file, no extracted folder and no relaunch,
    // which the second run must complete.
    EXPECT_LT(SizeOrZero(ArchivePath()), static_cast<int64_t>(payload.size()));
    EXPECT_FALSE(fs::exists(ConfirmPath()));
    EXPECT_FALSE(fs::exists(ExtractedFolder()));
    EXPECT_FALSE(Relaunched());

    server.ClearFault(FilePath());
    auto second = Run();
    ASSERT_TRUE(second->Wait(120s)) << second->Output();
    ExpectInstalled(*second, payload);
}

TEST_F(FaultRun, KilledDuringTheExtractionTheNextRunEndsInAVerifiedInstall)
{
    // Many files, so that the extraction takes long enough to be caught in the middle.
    const size_t fileCount = 3000;
    // The folder entry comes first, so file i is entries[i + 1], the offset used when the contents
    // are checked.
    std::vector<ZipEntry> entries{{name + "/", ""}};
    for (size_t i = 0; i < fileCount; ++i)
        entries.push_back({name + "/f" + std::to_string(i) + ".bin", RandomBytes(8192, static_cast<unsigned>(100 + i))});
    const std::string zip = BuildZip(entries);
    PublishRelease(zip, Md5(zip));

    auto first = Run();
    // Polls every millisecond for the first extracted file, then kills the process while the rest
    // are still being written.
    while (!fs::exists(ExtractedFolder() + "/f0.bin") && first->Running())
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(first->Running()) << first->Output();
    first->Kill();
    size_t extracted = 0;
    for (auto it = fs::directory_iterator(ExtractedFolder()); it != fs::directory_iterator(); ++it)
        ++extracted;
    EXPECT_LT(extracted, fileCount) << "the extraction was not caught in the middle";
    EXPECT_FALSE(Relaunched());

    auto second = Run();
    ASSERT_TRUE(second->Wait(180s)) << second->Output();
    EXPECT_EQ(second->Status(), 0) << second->Output();
    EXPECT_TRUE(Relaunched()) << second->Output();
    // Samples files 1, 500, 999 and so on up to 2996 against their published bytes.
    for (size_t i = 1; i < fileCount; i += 499)
        EXPECT_EQ(ReadFile(ExtractedFolder() + "/f" + std::to_string(i) + ".bin"), entries[i + 1].data) << i;
    // Exactly fileCount entries: the second run completes the half-written folder and leaves
    // nothing extra in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(ExtractedFolder()), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(fileCount));
    EXPECT_FALSE(fs::exists(ArchivePath()));
    ExpectOnlyOwnFiles();
}
