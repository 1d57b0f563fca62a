#pragma once
// Process-wide TLS client set-up: passphrase and certificate handlers and the default client
// context with the program's trusted authorities (plus the system's). Construct on the thread
// that creates the update engine, before any transfer runs. Never throws.
#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/InvalidCertificateHandler.h>
#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>
#include <vector>

namespace Poco
{
namespace Korvane
{
class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer
{
public:
    // Runs the set-up once per process; a second instance only initialises the TLS library.
    SSLContextInitializer();
    virtual ~SSLContextInitializer();
};

// Answers every private-key passphrase request with an empty passphrase.
class MyEmptyPassphraseHandler : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide);
    ~MyEmptyPassphraseHandler() override;
    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;
};

// Logs a certificate that failed verification and rejects it, so the handshake fails.
class MyRejectCertificateHandler : public Poco::Net::InvalidCertificateHandler
{
public:
    explicit MyRejectCertificateHandler(bool handleErrorsOnServerSide);
    ~MyRejectCertificateHandler() override;
    void onInvalidCertificate(const void* sender, Poco::Net::VerificationErrorArgs& errorCert) override;
};

// The trusted-certificate list, built once from the scrambled data compiled into the program:
// one PEM certificate per string ("-----BEGIN CERTIFICATE-----" to "-----END CERTIFICATE-----").
const std::vector<std::string>& TrustedCertificates();
} // namespace Korvane
} // namespace Poco
