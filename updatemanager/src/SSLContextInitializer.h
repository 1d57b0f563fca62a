#pragma once
// Process-wide TLS client set-up: passphrase and certificate handlers and the default client
// context with the program's trusted authorities (plus the system's). Construct on the thread
// that creates the update engine, before any transfer runs. Never throws.
#include <Poco/Crypto/OpenSSLInitializer.h>

#include <string>
#include <vector>

namespace Poco
{
namespace Korvane
{
class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer
{
public:
    SSLContextInitializer();
    ~SSLContextInitializer() override;
};

// The trusted-certificate list, built once from the scrambled data compiled into the program.
const std::vector<std::string>& TrustedCertificates();
} // namespace Korvane
} // namespace Poco
