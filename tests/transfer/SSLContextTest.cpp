// The TLS set-up with this test binary's trusted list (the test CA and a spare CA), driven through
// HttpTransfer against HTTPS test servers.
#include "HttpTransfer.h"
#include "Resources.h"
#include "SSLContextInitializer.h"
#include "TestHttpServer.h"
#include "TransferTestUtil.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/SSLManager.h>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

using namespace Korvane::UpdateManager;
using namespace TestSupport;
using namespace TransferTest;

namespace
{
// A function-local static is built on the first call only and lives until the process exits, so
// every test shares one TLS set-up whatever order the tests run in.
void EnsureTls()
{
    static Poco::Korvane::SSLContextInitializer initializer;
}

// Counts every entry in the folder, files and subfolders alike; the death test needs zero to show
// that no temporary CA file was left behind.
size_t CountEntries(const std::string& dir)
{
    size_t n = 0;
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it)
        ++n;
    return n;
}

// Removes only trailing newlines and carriage returns, so a PEM file read from disk can be
// compared with a list entry stored without its final line break.
std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}
} // namespace

TEST(SSLContext, TrustedListHoldsOneCertificatePerEntry)
{
    const auto& list = Poco::Korvane::TrustedCertificates();
    // The test CA comes first and the spare CA second.
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(Trimmed(ReadFile(TestHttpServer::TestCaPath())), list[0]);
    for (const auto& certificate : list)
    {
        EXPECT_EQ(0u, certificate.find("-----BEGIN CERTIFICATE-----\n"));
        // The end marker is 25 characters long, so the entry must end exactly with it and carry no
        // trailing newline.
        EXPECT_EQ(certificate.size() - 25, certificate.rfind("-----END CERTIFICATE-----"));
    }
    // Two calls return the same address, so the list is one object and is not rebuilt on each
    // call.
    EXPECT_EQ(&list, &Poco::Korvane::TrustedCertificates()) << "built once";
    const std::string bundle = ReadFile(TRUSTED_BUNDLE);
    // The spare CA must appear verbatim in the bundle file the binary was built with.
    EXPECT_NE(std::string::npos, bundle.find(list[1]));
}

TEST(SSLContext, HttpsWithATrustedCertificate)
{
    EnsureTls();
    TestHttpServer server(true);
    const std::string body = MakeBody(70000);
    server.AddResource("/secure/setup.pkg", body);
    HttpTransfer transfer;
    // The scheme is written in upper case and must still select TLS.
    const std::string url = "HTTPS://localhost:" + std::to_string(server.Port()) + "/secure/setup.pkg";
    transfer.Request(url, {});
    ASSERT_TRUE(transfer.IsOk());
    EXPECT_TRUE(transfer.IsSessionSecure());
    std::ostringstream out;
    while (transfer.CanRead())
        transfer.ReadChunk(out);
    EXPECT_EQ(TransferState::Complete, transfer.GetState());
    EXPECT_TRUE(body == out.str());

    // Same scheme, host and port: the TLS session and its connection are reused.
    transfer.Request(url, {});
    EXPECT_TRUE(transfer.IsOk());
    // The server saw only one connection across two requests, so the second request reused it.
    EXPECT_EQ(1u, server.ConnectionCount());
    // The plain scheme on the same port needs another session.
    transfer.Request("http://localhost:" + std::to_string(server.Port()) + "/secure/setup.pkg", {});
    EXPECT_FALSE(transfer.IsSessionSecure());
    // Timespan(10, 0) is 10 seconds and 0 microseconds; the new plain session must keep this
    // timeout.
    EXPECT_EQ(Poco::Timespan(10, 0), transfer.GetSession().getTimeout());
}

TEST(SSLContext, UntrustedCertificateFailsTheHandshake)
{
    EnsureTls();
    struct Case
    {
        const char* name;
        ServerCert cert;
        bool handlerCalled; // chain failures reach the certificate handler
    };
    // A certificate for another host name (ServerCert::WrongHost) cannot be checked here: in
    // relaxed mode the TLS library skips the host-name check for loopback peers.
    const Case cases[] = {
        {"certificate from another CA", ServerCert::OtherCa, true},
    };
    // Each case gets its own server with that case's certificate and its own log capture.
    for (const auto& c : cases)
    {
        TestHttpServer server(c.cert);
        server.AddResource("/x.pkg", "must not arrive");
        LogCapture log({"web"});
        HttpTransfer transfer;
        const std::string url = server.BaseUrl() + "/x.pkg";
        transfer.Request(url, {});
        EXPECT_FALSE(transfer.IsOk()) << c.name;
        EXPECT_EQ(TransferState::ConnectionFailed, transfer.GetState()) << c.name;
        EXPECT_TRUE(log.Contains("Error connecting to " + url + ": ")) << c.name;
        // The server recorded no request, which shows the failure happened before any HTTP bytes
        // were sent.
        EXPECT_TRUE(server.Requests().empty()) << c.name << ": no request got through";
        if (c.handlerCalled)
        {
            EXPECT_TRUE(log.Contains("Rejected server certificate 'localhost', valid from ")) << c.name;
            // Error depth 0 is the server's own certificate, not one further up the chain.
            EXPECT_TRUE(log.Contains(", error depth 0, error number ")) << c.name;
        }
    }
}

TEST(SSLContext, SecondInitializerChangesNothing)
{
    EnsureTls();
    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    const auto context = manager.defaultClientContext();
    const auto handler = manager.clientCertificateHandler();
    const auto passphrase = manager.clientPassphraseHandler();
    // The initializer registers a private key factory under this name; finding it shows that the
    // first set-up ran.
    ASSERT_NE(nullptr, manager.privateKeyFactoryMgr().getFactory("MyEmptyPassphraseHandler"));
    {
        LogCapture log({"init"});
        // A second initializer in the same process logs nothing, and the checks after it show that
        // it replaces neither the context nor the handlers.
        Poco::Korvane::SSLContextInitializer second;
        EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_EQ(context.get(), manager.defaultClientContext().get());
    EXPECT_EQ(handler.get(), manager.clientCertificateHandler().get());
    EXPECT_EQ(passphrase.get(), manager.clientPassphraseHandler().get());
    EXPECT_TRUE(context->isForServerUse() == false);
    EXPECT_EQ(Poco::Net::Context::VERIFY_RELAXED, context->verificationMode());
}

// The set-up is once per process: each case runs in a fresh child process.
TEST(SSLContextDeathTest, CaFileFolderFallbackAndCleanUp)
{
    // The threadsafe style re-runs the test binary for each child, so each case starts with no TLS
    // set-up done.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case
    {
        const char* name;
        bool tempUsable;
        bool resourcesUsable;
        int winner; // 0 temp, 1 resources, 2 home
    };
    const Case cases[] = {
        {"system temporary folder", true, true, 0},
        {"resources folder next", false, true, 1},
        {"home folder last", false, false, 2},
    };
    for (const auto& c : cases)
    {
        ScratchDir temp;
        ScratchDir resources;
        ScratchDir home;
        // The order of the folders matches the winner index: 0 temp, 1 resources, 2 home.
        const std::vector<std::string> folders = {temp.Path(), resources.Path(), home.Path()};
        auto child = [&] {
            // A path that does not exist makes the temporary folder unusable and forces the
            // fallback to the next folder.
            setenv("TMPDIR", c.tempUsable ? temp.Path().c_str() : "/nonexistent/korvane-tmp", 1);
            setenv("HOME", home.Path().c_str(), 1);
            Korvane::Resources::GetInstance()->SetResourcesFolder(c.resourcesUsable ? resources.Path()
                                                                                    : "/nonexistent/korvane-res");
            LogCapture log({"init"});
            {
                // The inner scope destroys the initializer before the checks, so the count below
                // sees whether its clean-up removed the CA file.
                Poco::Korvane::SSLContextInitializer initializer;
            }
            bool ok = Poco::Net::SSLManager::instance().privateKeyFactoryMgr().getFactory(
                          "MyEmptyPassphraseHandler") != nullptr;
            bool loggedWinner = false;
            for (const auto& line : log.Lines())
                if (line.find("| info") != std::string::npos && line.find(folders[c.winner] + "/") != std::string::npos)
                    loggedWinner = true;
            ok = ok && loggedWinner;
            for (const auto& folder : folders)
                ok = ok && CountEntries(folder) == 0; // the temporary CA file is gone
            // The child's log is echoed to stderr so that it can be shown when the case fails.
            for (const auto& line : log.Lines())
                std::cerr << line;
            // The result goes out through the exit code, because assertions made in the child do
            // not reach the parent.
            std::exit(ok ? 0 : 1);
        };
        // The empty pattern accepts any stderr, so only the exit code decides the case.
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.name;
    }
}
