/*
 * Sets up the process-wide TLS client of Poco's SSLManager. The constructor first installs an
 * empty-passphrase handler and a rejecting certificate handler, then registers a private-key
 * factory under FactoryName. That factory also marks the set-up as done for later instances. Next
 * it writes the program's trusted authorities to a temporary file and builds the default client
 * Context from it, trying several folders until one works. TrustedCertificates unscrambles the
 * compiled-in PEM text once and splits it with SplitPem, while the rejected-certificate log texts
 * are unscrambled on each use through Text.
 */
#include "SSLContextInitializer.h"

#include "CLog.h"
#include "Resources.h"
#include "Scrambled.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/PrivateKeyFactory.h>
#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/TemporaryFile.h>

#include <fstream>

KORVANE_DECLARE_SCRAMBLED(TrustedCAs)

namespace Poco
{
namespace Korvane
{
namespace
{
const char* const Category = "init";
// The constructor looks this name up to detect an earlier set-up, so the name works as a
// once-per-process marker as well as a factory name.
const char* const FactoryName = "MyEmptyPassphraseHandler";
// OpenSSL cipher-list syntax: all ciphers except anonymous Diffie-Hellman, low-strength, export
// and MD5 ones, ordered by strength.
const char* const CipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

// Texts of the rejected-certificate message, scrambled like the other texts the program carries
// (byte i XOR (0x5A + 31 * i) mod 256, see cmake/Scramble.cmake).
// "certificate"
const unsigned char RejectCategory[] = {0x39, 0x1c, 0xea, 0xc3, 0xbf, 0x93, 0x7d, 0x50, 0x33, 0x5, 0xf5};
// "Rejected server certificate '"
const unsigned char RejectPrefix[] = {0x8,  0x1c, 0xf2, 0xd2, 0xb5, 0x81, 0x71, 0x57, 0x72, 0x2,
                                      0xf5, 0xdd, 0xb8, 0x88, 0x7e, 0xb,  0x29, 0xc,  0xfa, 0xd3,
                                      0xaf, 0x83, 0x6d, 0x40, 0x23, 0x15, 0xe5, 0xbf, 0x99};
// "', valid from "
const unsigned char RejectValidFrom[] = {0x7d, 0x55, 0xb8, 0xc1, 0xb7, 0x99, 0x7d, 0x57, 0x72, 0x17, 0xe2, 0xc0, 0xa3, 0xcd};
// " until "
const unsigned char RejectValidUntil[] = {0x7a, 0xc, 0xf6, 0xc3, 0xbf, 0x99, 0x34};
// ", error depth "
const unsigned char RejectDepth[] = {0x76, 0x59, 0xfd, 0xc5, 0xa4, 0x9a, 0x66, 0x13, 0x36, 0x14, 0xe0, 0xdb, 0xa6, 0xcd};
// ", error number "
const unsigned char RejectNumber[] = {0x76, 0x59, 0xfd, 0xc5, 0xa4, 0x9a, 0x66, 0x13,
                                      0x3c, 0x4,  0xfd, 0xcd, 0xab, 0x9f, 0x2c};

// N comes from the array type, so each table is unscrambled whole and needs no terminator.
template <size_t N>
std::string Text(const unsigned char (&data)[N])
{
    return ::Korvane::Unscramble(data, N);
}

// Keeps each block from a BEGIN marker through its END marker inclusive, and drops text between
// and around blocks. Example: "x<B1>y<B2>" gives two strings. A BEGIN with no later END stops the
// scan, so that block and anything after it are dropped, and empty input gives an empty list.
std::vector<std::string> SplitPem(const std::string& pem)
{
    static const std::string Begin = "-----BEGIN CERTIFICATE-----";
    static const std::string End = "-----END CERTIFICATE-----";
    std::vector<std::string> certificates;
    size_t pos = 0;
    while ((pos = pem.find(Begin, pos)) != std::string::npos)
    {
        const size_t end = pem.find(End, pos + Begin.size());
        if (end == std::string::npos)
            break;
        certificates.push_back(pem.substr(pos, end + End.size() - pos));
        pos = end + End.size();
    }
    return certificates;
}
} // namespace

const std::vector<std::string>& TrustedCertificates()
{
    // Built on the first call and reused afterwards. C++ runs this initialisation exactly once,
    // even if several threads make the first call together.
    static const std::vector<std::string> list =
        SplitPem(::Korvane::Unscramble(::Korvane::Scrambled::TrustedCAs, ::Korvane::Scrambled::TrustedCAs_size));
    return list;
}

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

// Clearing the out-parameter answers each passphrase request with an empty passphrase.
void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey) { privateKey.clear(); }

MyRejectCertificateHandler::MyRejectCertificateHandler(bool handleErrorsOnServerSide)
    : InvalidCertificateHandler(handleErrorsOnServerSide)
{
}

MyRejectCertificateHandler::~MyRejectCertificateHandler() = default;

void MyRejectCertificateHandler::onInvalidCertificate(const void*, Poco::Net::VerificationErrorArgs& errorCert)
{
    const Poco::Net::X509Certificate& certificate = errorCert.certificate();
    // category is a local, so its c_str() stays valid for the whole Log call.
    const std::string category = Text(RejectCategory);
    CLog::GetInstance()->Log(
        category.c_str(), LOG_ERROR, Text(RejectPrefix), certificate.commonName(), Text(RejectValidFrom),
        Poco::DateTimeFormatter::format(certificate.validFrom(), Poco::DateTimeFormat::SORTABLE_FORMAT),
        Text(RejectValidUntil),
        Poco::DateTimeFormatter::format(certificate.expiresOn(), Poco::DateTimeFormat::SORTABLE_FORMAT),
        Text(RejectDepth), errorCert.errorDepth(), Text(RejectNumber), errorCert.errorNumber(), " (",
        errorCert.errorMessage(), ")");
    // Leaving the error unignored makes the verification failure stand, so the connection to that
    // server is refused.
    errorCert.setIgnoreError(false);
}

SSLContextInitializer::SSLContextInitializer()
{
    try
    {
        Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
        // An earlier instance already did the set-up. Only the OpenSSLInitializer base runs, and
        // the existing handlers and context are kept.
        if (manager.privateKeyFactoryMgr().getFactory(FactoryName) != nullptr)
            return;
        CLog::GetInstance()->Log(Category, LOG_DEBUG, "Setting up the TLS client context");

        Poco::Net::SSLManager::PrivateKeyPassphraseHandlerPtr passphraseHandler = new MyEmptyPassphraseHandler(false);
        Poco::Net::SSLManager::InvalidCertificateHandlerPtr certificateHandler = new MyRejectCertificateHandler(false);
        // The handlers are installed before any context exists, so they stay in place even if
        // every candidate folder below fails.
        manager.initializeClient(passphraseHandler, certificateHandler, nullptr);
        // The marker is registered before the context is built, so a process whose context set-up
        // failed does not retry it in a later instance.
        manager.privateKeyFactoryMgr().setFactory(
            FactoryName, new Poco::Net::PrivateKeyFactoryImpl<MyEmptyPassphraseHandler>());

        // home starts as "~/" and keeps that value if GetFolderPath does not overwrite it.
        std::string home = "~/";
        ::Korvane::GetFolderPath(::Korvane::FolderKind::Home, home);
        // Candidates are tried in order: an empty string, which Poco::TemporaryFile treats as the
        // system's temporary folder, then the resources folder, then the home folder.
        const std::vector<std::string> candidates = {
            std::string(), ::Korvane::Resources::GetInstance()->GetResourcesFolder(), home};

        for (const auto& directory : candidates)
        {
            try
            {
                // A Poco::TemporaryFile deletes its file when it leaves scope at the end of this
                // block. The Context built below therefore reads the authorities while the file
                // still exists.
                Poco::TemporaryFile caFile(directory);
                CLog::GetInstance()->Log(Category, LOG_DEBUG, "Writing the trusted authorities to ", caFile.path());
                std::ofstream out(caFile.path(), std::ios::out | std::ios::trunc);
                // An open failure throws, so the handler below logs it and the loop moves to the
                // next folder.
                if (!out.is_open())
                    throw Poco::CreateFileException("Cannot write the trusted authorities to " + caFile.path());
                for (const auto& certificate : TrustedCertificates())
                    out << certificate << "\n";
                out.close();
                // The stream is tested after close so that a failure while flushing also counts as
                // a failed write.
                if (!out)
                    throw Poco::WriteFileException("Cannot write the trusted authorities to " + caFile.path());

                // OpenSSL refuses a CA file without any certificate: with an empty list the
                // context relies on the system's authorities alone.
                const std::string caLocation = TrustedCertificates().empty() ? std::string() : caFile.path();
                // The final true also loads the system's default authorities, so the program's
                // list adds to them.
                Poco::Net::Context::Ptr context =
                    new Poco::Net::Context(Poco::Net::Context::CLIENT_USE, "", "", caLocation,
                                           Poco::Net::Context::VERIFY_RELAXED, 9, true, CipherList);
                manager.initializeClient(passphraseHandler, certificateHandler, context);
                CLog::GetInstance()->Log(Category, LOG_INFO, "TLS client context ready with ",
                                         TrustedCertificates().size(), " trusted authorities from ",
                                         caFile.path());
                // The first folder that works ends the search, and later candidates are not tried.
                break;
            }
            catch (const Poco::Exception& e)
            {
                // These handlers cover one candidate only. They log the error and let the loop try
                // the next folder.
                CLog::GetInstance()->Log(Category, LOG_ERROR, "TLS client context not set up: ", e.displayText());
            }
            catch (const std::exception& e)
            {
                CLog::GetInstance()->Log(Category, LOG_ERROR, "TLS client context not set up: ", e.what());
            }
            catch (...)
            {
                CLog::GetInstance()->Log(Category, LOG_ERROR, "TLS client context not set up: ", "unknown exception");
            }
        }
    }
    catch (const Poco::Exception& e)
    {
        // These outer handlers catch failures outside the per-folder loop, such as obtaining the
        // SSLManager or the first initializeClient.
        CLog::GetInstance()->Log(Category, LOG_ERROR, "TLS set-up failed: ", e.displayText());
    }
    catch (const std::exception& e)
    {
        CLog::GetInstance()->Log(Category, LOG_ERROR, "TLS set-up failed: ", e.what());
    }
    catch (...)
    {
        CLog::GetInstance()->Log(Category, LOG_ERROR, "TLS set-up failed: ", "unknown exception");
    }
}

SSLContextInitializer::~SSLContextInitializer() = default;
} // namespace Korvane
} // namespace Poco
