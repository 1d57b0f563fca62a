// The TLS set-up with the build's own trusted list (empty unless UPDATER_TRUSTED_CA_BUNDLE is
// set): the context is still installed, and the test CA is not trusted by it.
#include "HttpTransfer.h"
#include "SSLContextInitializer.h"
#include "TestHttpServer.h"
#include "TransferTestUtil.h"

#include <Poco/Net/SSLManager.h>

#include <gtest/gtest.h>

using namespace Korvane::UpdateManager;
using namespace TestSupport;

namespace
{
// Counts PEM certificate blocks by finding each begin marker in turn. An empty path returns zero
// without reading a file, so a build with no bundle expects an empty list. Stepping pos one past
// each match keeps the same marker from being counted twice.
size_t CertificatesIn(const std::string& path)
{
    if (path.empty())
        return 0;
    const std::string text = TransferTest::ReadFile(path);
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos; ++pos)
        ++n;
    return n;
}
} // namespace

TEST(SSLContextBuildList, ContextIsInstalledAndTheTestCaIsNotTrusted)
{
    // The list in memory must hold exactly as many certificates as the bundle file the build was
    // given.
    EXPECT_EQ(CertificatesIn(BUILD_TRUSTED_BUNDLE), Poco::Korvane::TrustedCertificates().size());
    LogCapture log({"init", "web"});
    Poco::Korvane::SSLContextInitializer initializer;
    // The logged count comes from the same list, so the message has to agree with its size.
    EXPECT_TRUE(log.Contains("TLS client context ready with " +
                             std::to_string(Poco::Korvane::TrustedCertificates().size()) + " trusted authorities"));
    auto context = Poco::Net::SSLManager::instance().defaultClientContext();
    ASSERT_FALSE(context.isNull());
    EXPECT_EQ(Poco::Net::Context::VERIFY_RELAXED, context->verificationMode());

    // The server's certificate comes from the test CA, which the build list does not contain.
    TestHttpServer server(true);
    server.AddResource("/x", "x");
    HttpTransfer transfer;
    transfer.Request(server.BaseUrl() + "/x", {});
    // ConnectionFailed rather than an HTTP error: the certificate is rejected during the
    // handshake, before any request is sent.
    EXPECT_EQ(TransferState::ConnectionFailed, transfer.GetState());
    EXPECT_TRUE(log.Contains("Rejected server certificate 'localhost'"));
}
