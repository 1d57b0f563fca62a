// sample-resources-server: serves a release folder to the updater until SIGINT or SIGTERM.
#include "SampleResourcesServer.h"

#include <Poco/Exception.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>

namespace
{
// The channel header name is joined into this literal at compile time, so the help text follows
// whatever UPDATER_AFFINITY_HEADER the build defines.
const char* const Usage =
    "Usage: sample-resources-server [--root FOLDER] [--port PORT] [--bind ADDRESS] [--rate BYTES]\n"
    "  --root FOLDER   release folder (default: current folder)\n"
    "                    <type>/<sku>.json            latest release of a product\n"
    "                    <type>/<sku>@<channel>.json  latest release on a release channel\n"
    "                    files/...                    installers, served under /files/...\n"
    "  --port PORT     port to listen on; 0 picks a free one (default: 8181)\n"
    "  --bind ADDRESS  address to listen on (default: 127.0.0.1)\n"
    "  --rate BYTES    send files at most this many bytes per second (default: 0, no limit)\n"
    "The release channel is read from the request header field " UPDATER_AFFINITY_HEADER ".\n";

// Writes port only on success. One to five decimal digits are required, so std::stoul can neither
// throw nor overflow; "70000" passes that check and is refused by the range test, while "0" is
// accepted and asks for any free port.
bool ParsePort(const std::string& text, uint16_t& port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    Korvane::SampleServer::ServerOptions options;
    options.root = ".";
    options.port = 8181;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // An option whose value would lie past the last argument fails its branch below and ends
        // in the unknown-or-incomplete error.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h")
        {
            std::cout << Usage;
            return 0;
        }
        if (arg == "--root" && hasValue)
            options.root = argv[++i];
        else if (arg == "--bind" && hasValue)
            options.bind = argv[++i];
        else if (arg == "--rate" && hasValue)
        {
            const std::string text = argv[++i];
            // Twelve digits at most keep std::stoull in range, so an accepted rate never throws;
            // signs, spaces and empty text are refused.
            if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
            {
                std::cerr << "Invalid rate: " << text << "\n";
                return 2;
            }
            options.bytesPerSecond = std::stoull(text);
        }
        else if (arg == "--port" && hasValue)
        {
            if (!ParsePort(argv[++i], options.port))
            {
                // argv[i] is the rejected value here, since the index was advanced before parsing.
                std::cerr << "Invalid port: " << argv[i] << "\n";
                return 2;
            }
        }
        else
        {
            std::cerr << "Unknown or incomplete option: " << arg << "\n" << Usage;
            return 2;
        }
    }

    // Termination signals are taken by sigwait below, not by whichever thread happens to run.
    // A shell starts background jobs with SIGINT ignored; an ignored signal never reaches sigwait.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The mask is set before the server exists so that the threads it starts inherit it and never
    // take these signals themselves.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    options.logLine = [](const std::string& line) { std::cout << line << std::endl; };
    try
    {
        Korvane::SampleServer::SampleResourcesServer server(options);
        server.Start();
        std::cout << "Serving " << options.root << " (release channel header " << options.affinityHeader
                  << ")\nListening on " << server.BaseUrl() << std::endl;
        int received = 0;
        // Returns once SIGINT or SIGTERM is pending; which of the two arrived is not used.
        sigwait(&signals, &received);
        std::cout << "Stopping" << std::endl;
        // Stopping here lets the handler threads finish before "Stopping" is followed by the
        // destructor, which would otherwise stop the server itself.
        server.Stop();
    }
    catch (const Poco::Exception& e)
    {
        // A failed bind arrives as Poco::Exception and a root that is not a folder as
        // std::invalid_argument below; both exit with 1, usage errors with 2.
        std::cerr << "Cannot serve: " << e.displayText() << "\n";
        return 1;
    }
    catch (const std::exception& e)
    {
        std::cerr << "Cannot serve: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
