#pragma once
// Scratch folders, processes run as user nobody, and a test service on the messaging layer.
#include "XpcConnection.h"

#include <boost/filesystem.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace IpcTest
{
constexpr uid_t NobodyUid = 65534;

// A root-owned scratch folder (mode 0755 so that user nobody can reach sockets in it).
class Folder
{
public:
    Folder()
    {
        char name[] = "/tmp/korvane-ipc-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = name;
        ::chmod(path.c_str(), 0755);
    }
    ~Folder()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string ToolPath()
{
    return std::string(TEST_BINARY_DIR) + "/tests/ipc_test_tool";
}

// Runs a shell command line built by the test and returns its standard output.
inline std::string Capture(const std::string& commandLine)
{
    std::string output;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr)
        return output;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

inline std::string AsNobody(const std::string& arguments)
{
    return "setpriv --reuid=65534 --regid=65534 --clear-groups " + arguments;
}

// A service on the messaging layer whose answers the test decides. The answer function returns
// false to send no reply. Every message received is recorded.
class TestService
{
public:
    using Answer = std::function<bool(const std::string& message, std::string& reply)>;

    TestService(const std::string& socketPath, Answer answer_)
        : answer(std::move(answer_)),
          listener(nullptr, [this](Korvane::Xpc::PeerConnection& peer, const Korvane::Xpc::Dictionary& message,
                                   Korvane::Xpc::Dictionary& reply, bool& sendReply) {
              {
                  std::lock_guard<std::mutex> lock(mutex);
                  received.push_back(message);
                  lastPeer = &peer;
              }
              changed.notify_all();
              const std::string* text = message.GetData("message");
              std::string replyText;
              sendReply = answer(text != nullptr ? *text : std::string(), replyText);
              if (sendReply)
                  reply.SetData("message", replyText);
          })
    {
        std::string error;
        if (!listener.Listen(socketPath, 0666, error))
            throw std::runtime_error(error);
    }

    std::vector<Korvane::Xpc::Dictionary> Received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    // Waits until count messages have arrived.
    bool WaitForMessages(size_t count, int ms = 2000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&]() { return received.size() >= count; });
    }

    Korvane::Xpc::Listener& Listener() { return listener; }

private:
    Answer answer;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Korvane::Xpc::Dictionary> received;
    Korvane::Xpc::PeerConnection* lastPeer = nullptr;
    Korvane::Xpc::Listener listener;
};

// A gate a service handler can wait on while the test acts.
class Gate
{
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(10), [&]() { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};
} // namespace IpcTest
