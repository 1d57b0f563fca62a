// The sample resources server on an ephemeral port of 127.0.0.1: resources answers for one and
// several SKUs, release channels, computed sizes and checksums, Range answers, refused paths, and
// the real server binary.
#include "SampleResourcesServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = boost::filesystem;
using Korvane::SampleServer::SampleResourcesServer;
using Korvane::SampleServer::ServerOptions;

namespace
{
// MD5 test vectors (RFC 1321 and the well-known pangram digest).
const char* const FoxText = "The quick brown fox jumps over the lazy dog";
const char* const FoxMd5 = "9e107d9d372bb6826bd81d3542a419d6";
const char* const EmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
const char* const SecretText = "secret content outside the release folder";

// Holds one reply; header names are stored as Poco reports them, and Header gives an empty text
// for a missing field, so a test can expect "" for an absent header.
struct Answer
{
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string Header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Opens a new loopback session for each call, sets every given field on the request and reads the
// body to the end of the stream; if the reply repeats a field name, the later value replaces the
// earlier one in the map.
Answer Fetch(uint16_t port, const std::string& target, const std::map<std::string, std::string>& fields = {},
             const std::string& method = "GET")
{
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : fields)
        request.set(name, value);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Answer answer;
    answer.status = static_cast<int>(response.getStatus());
    for (const auto& [name, value] : response)
        answer.headers[name] = value;
    Poco::StreamCopier::copyToString(in, answer.body);
    return answer;
}

void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

// read_json throws on malformed text, which fails the calling test.
boost::property_tree::ptree ParseJson(const std::string& text)
{
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// get_child without a default throws when the answer has no "resources" member, so only successful
// resources answers may be passed here.
std::vector<boost::property_tree::ptree> Resources(const Answer& answer)
{
    std::vector<boost::property_tree::ptree> list;
    const auto tree = ParseJson(answer.body);
    for (const auto& child : tree.get_child("resources"))
        list.push_back(child.second);
    return list;
}

class SampleServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // secret.txt lies beside the release folder, not inside it, so every escape case has a
        // real file it could reach.
        scratch = fs::temp_directory_path() / fs::unique_path("sampleserver-%%%%-%%%%");
        root = scratch / "release";
        WriteFile(scratch / "secret.txt", SecretText);
        WriteFile(root / "files" / "alpha-2.0.zip", FoxText);
        // An empty file in a subfolder, with a space in its name; it serves for the component
        // address and the empty-file checksum.
        WriteFile(root / "files" / "sub" / "part 1.bin", "");
        // The link target is relative to files/, so files/link.txt resolves to scratch/secret.txt,
        // outside the root.
        fs::create_symlink("../../secret.txt", root / "files" / "link.txt");
        // There is no product_sku here, yet the answers checked below still name this product
        // "alpha".
        WriteFile(root / "soft" / "alpha.json",
                  R"({"name":"Alpha","version":"2.0","permalink":"alpha-2.0.zip","resources_site_link":"x"})");
        WriteFile(root / "soft" / "alpha@staging.json",
                  R"({"product_sku":"alpha","version":"2.1","permalink":"alpha-2.0.zip"})");
        // A remote permalink with its own size and checksum, which the answer must carry
        // unchanged.
        WriteFile(root / "soft" / "beta.json",
                  R"({"product_sku":"beta","version":"5.0","permalink":"https://example.invalid/beta.pkg",)"
                  R"("size":7,"checksum":"0123"})");
        WriteFile(root / "firmware" / "gamma.json",
                  R"({"version":"1.1","permalink":"alpha-2.0.zip","components":[)"
                  R"({"kind":"k","hash":"h","permalink":"sub/part 1.bin"}]})");
        // Truncated JSON, reached only when a request names "broken".
        WriteFile(root / "soft" / "broken.json", R"({"version": )");

        ServerOptions options;
        options.root = root.string();
        // Log lines are collected in order, one per request, for the log assertions.
        options.logLine = [this](const std::string& line) { logLines.push_back(line); };
        server = std::make_unique<SampleResourcesServer>(options);
        server->Start();
        // The port is read only after Start; the tests never choose one.
        port = server->Port();
    }

    void TearDown() override
    {
        server.reset();
        fs::remove_all(scratch);
    }

    fs::path scratch;
    fs::path root;
    std::vector<std::string> logLines;
    std::unique_ptr<SampleResourcesServer> server;
    uint16_t port = 0;
};

TEST_F(SampleServerTest, AnswersKnownSkusInRequestOrderWhateverTheEncodingOfTheSeparator)
{
    struct Case
    {
        std::string target;
        std::vector<std::string> skus;
    };
    // %3B is ";" encoded once and %253B is ";" encoded twice, %25 being "%". Unknown SKUs such as
    // "nobody" are dropped without an error, so a list of unknown SKUs alone still gets 200 with
    // no resources.
    const std::vector<Case> cases = {
        {"/api/resources/soft/alpha/mac/latest", {"alpha"}},
        {"/api/resources/soft/alpha;beta/mac/latest", {"alpha", "beta"}},
        {"/api/resources/soft/beta%3Balpha/mac/latest", {"beta", "alpha"}},      // encoded once
        {"/api/resources/soft/beta%253Bnobody%253Balpha/mac/latest", {"beta", "alpha"}}, // as the updater sends it
        {"/api/resources/firmware/gamma/linux/latest", {"gamma"}},
        {"/api/resources/soft/nobody/mac/latest", {}},
        {"/api/resources/firmware/alpha/mac/latest", {}}, // types are separate folders
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        const Answer answer = Fetch(port, c.target);
        ASSERT_EQ(200, answer.status) << answer.body;
        EXPECT_EQ("application/json", answer.Header("Content-Type"));
        // Every answer, error answers included in the later tests, carries a Content-Length equal
        // to the body size.
        EXPECT_EQ(std::to_string(answer.body.size()), answer.Header("Content-Length"));
        std::vector<std::string> skus;
        for (const auto& description : Resources(answer))
            skus.push_back(description.get<std::string>("product_sku"));
        EXPECT_EQ(c.skus, skus);
    }
}

TEST_F(SampleServerTest, ChannelHeaderSelectsTheChannelDescriptionOrFallsBackToTheDefault)
{
    struct Case
    {
        std::map<std::string, std::string> fields;
        int status;
        std::string version;
    };
    // The field name comes from the build as a macro shared with the updater.
    const std::string header = UPDATER_AFFINITY_HEADER;
    // A channel holding "/" or "@" is refused with 400; an empty value and an unrelated field both
    // leave the default description.
    const std::vector<Case> cases = {
        {{}, 200, "2.0"},
        {{{header, "staging"}}, 200, "2.1"},
        {{{Poco::toLower(header), "staging"}}, 200, "2.1"}, // field names are case-insensitive
        {{{header, "nightly"}}, 200, "2.0"},               // no such channel: default description
        {{{header, ""}}, 200, "2.0"},
        {{{"X-Other-Field", "staging"}}, 200, "2.0"},
        {{{header, "../soft/alpha"}}, 400, ""},
        {{{header, "staging@x"}}, 400, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fields.empty() ? "no field" : c.fields.begin()->first + ": " + c.fields.begin()->second);
        const Answer answer = Fetch(port, "/api/resources/soft/alpha/mac/latest", c.fields);
        // ASSERT ends the case before the body of a 400 answer would be parsed.
        ASSERT_EQ(c.status, answer.status) << answer.body;
        EXPECT_EQ(std::to_string(answer.body.size()), answer.Header("Content-Length"));
        if (c.status == 200)
        {
            const auto list = Resources(answer);
            ASSERT_EQ(1u, list.size());
            EXPECT_EQ(c.version, list[0].get<std::string>("version"));
        }
    }
    ASSERT_FALSE(logLines.empty());
    // logLines[1] belongs to the second case, the first one that sends the staging field.
    EXPECT_NE(std::string::npos, logLines[1].find("channel=staging")) << logLines[1];
}

TEST_F(SampleServerTest, FillsInSizeChecksumAndAddressOfLocalFilesAndKeepsGivenValues)
{
    const Answer answer = Fetch(port, "/api/resources/soft/alpha;beta/mac/latest");
    ASSERT_EQ(200, answer.status) << answer.body;
    const auto list = Resources(answer);
    ASSERT_EQ(2u, list.size());

    const auto& alpha = list[0];
    // FoxText is 43 bytes long, so the size must read "43".
    EXPECT_EQ(std::to_string(std::string(FoxText).size()), alpha.get<std::string>("size"));
    EXPECT_EQ(FoxMd5, alpha.get<std::string>("checksum"));
    const std::string permalink = alpha.get<std::string>("permalink");
    // The relative permalink of the description becomes an absolute address under /files/ on this
    // server.
    EXPECT_EQ(server->BaseUrl() + "/files/alpha-2.0.zip", permalink);
    // getPathEtc keeps only the path and query, which is the target Fetch needs.
    EXPECT_EQ(FoxText, Fetch(port, Poco::URI(permalink).getPathEtc()).body);

    const auto& beta = list[1];
    EXPECT_EQ("https://example.invalid/beta.pkg", beta.get<std::string>("permalink"));
    EXPECT_EQ("7", beta.get<std::string>("size"));
    EXPECT_EQ("0123", beta.get<std::string>("checksum"));

    // A component with a space in its name gets an encoded address that leads back to the file.
    const auto gamma = Resources(Fetch(port, "/api/resources/firmware/gamma/mac/latest"));
    ASSERT_EQ(1u, gamma.size());
    const auto& component = gamma[0].get_child("components").begin()->second;
    // The server writes the space encoded once, as %20.
    EXPECT_EQ(server->BaseUrl() + "/files/sub/part%201.bin", component.get<std::string>("permalink"));
    EXPECT_EQ("0", component.get<std::string>("size"));
    EXPECT_EQ(EmptyMd5, component.get<std::string>("checksum"));
    EXPECT_EQ(200, Fetch(port, Poco::URI(component.get<std::string>("permalink")).getPathEtc()).status);

    // A replaced installer is measured again, not taken from the cache.
    WriteFile(root / "files" / "alpha-2.0.zip", "");
    // The write time is moved 5 seconds ahead, so it differs from the remembered one even when the
    // rewrite lands within the same timestamp tick.
    fs::last_write_time(root / "files" / "alpha-2.0.zip", fs::last_write_time(root / "files" / "alpha-2.0.zip") + 5);
    const auto again = Resources(Fetch(port, "/api/resources/soft/alpha/mac/latest"));
    EXPECT_EQ("0", again[0].get<std::string>("size"));
    EXPECT_EQ(EmptyMd5, again[0].get<std::string>("checksum"));
}

TEST_F(SampleServerTest, RangeRequestsGetPartialContentOrRangeNotSatisfiable)
{
    const std::string content = FoxText;
    const std::string size = std::to_string(content.size());
    struct Case
    {
        std::string range; // empty: no Range field
        int status;
        std::string contentRange;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"", 200, "", content},
        {"bytes=0-", 206, "bytes 0-42/" + size, content},
        {"bytes=10-", 206, "bytes 10-42/" + size, content.substr(10)},
        {"bytes=4-8", 206, "bytes 4-8/" + size, content.substr(4, 5)},
        {"bytes=-3", 206, "bytes 40-42/" + size, content.substr(40)},
        {"bytes=40-1000", 206, "bytes 40-42/" + size, content.substr(40)},
        {"bytes=" + size + "-", 416, "bytes */" + size, ""}, // resuming a complete file
        {"bytes=1000-", 416, "bytes */" + size, ""},
        {"bytes=8-4", 200, "", content},      // malformed: ignored
        {"bytes=0-1,5-6", 200, "", content},  // several ranges: whole file
        {"lines=0-1", 200, "", content},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.range);
        std::map<std::string, std::string> fields;
        if (!c.range.empty())
            fields["Range"] = c.range;
        const Answer answer = Fetch(port, "/files/alpha-2.0.zip", fields);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.contentRange, answer.Header("Content-Range"));
        // The length is checked against the expected body, so a 416 must state 0.
        EXPECT_EQ(std::to_string(c.body.size()), answer.Header("Content-Length"));
        EXPECT_EQ(c.body, answer.body);
    }
}

TEST_F(SampleServerTest, RefusesEveryPathLeadingOutOfTheReleaseFolder)
{
    struct Case
    {
        std::string target;
        int status;
    };
    // Dots and slashes come raw, encoded once, encoded twice or as backslashes (%5C), and all get
    // 400, as does a hidden name. The link passes the name checks and is refused with 403.
    // Well-formed paths that lead nowhere get 404.
    const std::vector<Case> cases = {
        {"/files/../secret.txt", 400},
        {"/files/sub/../../secret.txt", 400},
        {"/files/%2e%2e/secret.txt", 400},
        {"/files/%252e%252e/%252e%252e/secret.txt", 400},
        {"/files/..%2F..%2Fsecret.txt", 400},
        {"/files/%252Fetc%252Fpasswd", 400},
        {"/files/sub%5C..%5C..%5Csecret.txt", 400},
        {"/files/link.txt", 403}, // a link inside the folder pointing out of it
        {"/files/.hidden", 400},
        {"/api/resources/..%2F..%2Fsecret/soft/mac/latest", 400},
        {"/api/resources/soft/..%252F..%252Fsecret/mac/latest", 400},
        {"/api/resources/soft/alpha/..%2F../latest", 400},
        {"/api/resources/soft/alpha/mac/newest", 404},
        {"/secret.txt", 404},
        {"/files/nothing.zip", 404},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.target);
        const Answer answer = Fetch(port, c.target);
        EXPECT_EQ(c.status, answer.status) << answer.body;
        // Whatever the status, no body may hold the secret file's text.
        EXPECT_EQ(std::string::npos, answer.body.find(SecretText));
        EXPECT_EQ(std::to_string(answer.body.size()), answer.Header("Content-Length"));
    }
}

TEST_F(SampleServerTest, ReportsBrokenDescriptionsAndOtherMethodsWithALengthAndALogLine)
{
    // One broken description fails the whole request with 500, and the body names the file by its
    // path below the root.
    const Answer broken = Fetch(port, "/api/resources/soft/alpha;broken/mac/latest");
    EXPECT_EQ(500, broken.status);
    EXPECT_NE(std::string::npos, broken.body.find("soft/broken.json")) << broken.body;
    EXPECT_EQ(std::to_string(broken.body.size()), broken.Header("Content-Length"));

    const Answer post = Fetch(port, "/api/resources/soft/alpha/mac/latest", {}, "POST");
    EXPECT_EQ(405, post.status);
    EXPECT_EQ(std::to_string(post.body.size()), post.Header("Content-Length"));

    // HEAD states the 43-byte length but sends no body.
    const Answer head = Fetch(port, "/files/alpha-2.0.zip", {}, "HEAD");
    EXPECT_EQ(200, head.status);
    EXPECT_EQ(std::to_string(std::string(FoxText).size()), head.Header("Content-Length"));
    EXPECT_TRUE(head.body.empty());

    // Three requests give three log lines, each holding the quoted method and target, the status
    // and the number of body bytes sent, which is 0 for HEAD.
    ASSERT_EQ(3u, logLines.size());
    EXPECT_NE(std::string::npos, logLines[0].find("\"GET /api/resources/soft/alpha;broken/mac/latest\" 500"))
        << logLines[0];
    EXPECT_NE(std::string::npos, logLines[1].find("\"POST /api/resources/soft/alpha/mac/latest\" 405"));
    EXPECT_NE(std::string::npos, logLines[2].find("\"HEAD /files/alpha-2.0.zip\" 200 0"));
}

// The real program: prints where it listens, serves, logs a line per request, ends on SIGINT.
TEST_F(SampleServerTest, ProgramListensOnAFreeLoopbackPortAndLogsEachRequest)
{
    // TEST_BINARY_DIR is set by the build to the folder the program is built into.
    const std::string program = std::string(TEST_BINARY_DIR) + "/bin/sample-resources-server";
    Poco::Pipe outPipe;
    Poco::ProcessHandle process =
        Poco::Process::launch(program, {"--root", root.string(), "--port", "0", "--rate", "200"}, nullptr, &outPipe, &outPipe);
    Poco::PipeInputStream out(outPipe);
    std::string line;
    std::string base;
    // rfind at position 0 tests for a prefix; output before the "Listening on " line is skipped.
    while (base.empty() && std::getline(out, line))
        if (line.rfind("Listening on ", 0) == 0)
            base = line.substr(std::string("Listening on ").size());
    ASSERT_EQ(0u, base.rfind("http://127.0.0.1:", 0)) << base;
    const Poco::URI uri(base);
    EXPECT_NE(0, uri.getPort());

    const Answer answer = Fetch(uri.getPort(), "/api/resources/soft/alpha%253Bbeta/mac/latest",
                                {{UPDATER_AFFINITY_HEADER, "staging"}});
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ(2u, Resources(answer).size());
    // A paced body (200 bytes a second here) still arrives whole and in order.
    const Answer part = Fetch(uri.getPort(), "/files/alpha-2.0.zip", {{"Range", "bytes=10-"}});
    EXPECT_EQ(206, part.status);
    EXPECT_EQ(std::string(FoxText).substr(10), part.body);

    // The program is asked to stop; reading its output to the end waits until it closes the pipe,
    // and only then is the exit code collected.
    Poco::Process::requestTermination(process.id());
    std::string rest;
    Poco::StreamCopier::copyToString(out, rest);
    EXPECT_EQ(0, process.wait());
    EXPECT_NE(std::string::npos,
              rest.find("\"GET /api/resources/soft/alpha%253Bbeta/mac/latest\" 200 " + std::to_string(answer.body.size()) +
                        " channel=staging"))
        << rest;
}

TEST(SampleServerProgram, RefusesBadOptions)
{
    const std::string program = std::string(TEST_BINARY_DIR) + "/bin/sample-resources-server";
    struct Case
    {
        std::vector<std::string> args;
        int status;
    };
    // A missing root folder ends with exit code 1; a port above 65535, an option without its
    // value, a non-numeric rate or an unknown option end with 2.
    const std::vector<Case> cases = {
        {{"--root", "/nonexistent/korvane-release-folder", "--port", "0"}, 1},
        {{"--port", "70000"}, 2},
        {{"--port"}, 2},
        {{"--rate", "fast"}, 2},
        {{"--frobnicate"}, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.args[0]);
        Poco::Pipe errPipe;
        // Only stderr is piped; every case must print a message there.
        Poco::ProcessHandle process = Poco::Process::launch(program, c.args, nullptr, nullptr, &errPipe);
        Poco::PipeInputStream err(errPipe);
        std::string text;
        // stderr is read to its end before wait, so the exit code is taken after the program has
        // finished writing.
        Poco::StreamCopier::copyToString(err, text);
        EXPECT_EQ(c.status, process.wait());
        EXPECT_FALSE(text.empty());
    }
}
} // namespace
