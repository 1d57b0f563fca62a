#pragma once
// Message connections to named services over Unix domain sockets, shaped like the XPC calls the
// updater makes: a connection to a named service (optionally privileged), an event handler,
// resume, cancel, send, send with a reply handler, dictionaries of string and data values and the
// three connection errors. Handlers run on a thread owned by the connection, one at a time.
//
// A service "com.Korvane.X" listens on "<runtime folder>/com.Korvane.X.sock".
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace Korvane
{
namespace Xpc
{
enum class ErrorKind
{
    ConnectionInvalid,     // cancelled, or the service cannot be reached or trusted; final
    ConnectionInterrupted, // the service went away; the next message reconnects
    TerminationImminent,
};

const char* ErrorName(ErrorKind kind);

// String and data values by key. Data values are raw bytes held in a std::string.
class Dictionary
{
public:
    void SetString(const std::string& key, const std::string& value);
    void SetData(const std::string& key, const std::string& bytes);
    // Null when the key is absent or holds the other type. Valid until the dictionary changes.
    const std::string* GetString(const std::string& key) const;
    const std::string* GetData(const std::string& key) const;
    size_t Size() const { return entries.size(); }

    // Wire form; Parse is false for malformed input (out is then unspecified).
    std::string Serialize() const;
    static bool Parse(const std::string& bytes, Dictionary& out);

private:
    struct Value
    {
        bool isData = false;
        std::string bytes;
    };
    std::map<std::string, Value> entries;
};

// What a handler receives: a dictionary or one of the error objects.
class Object
{
public:
    static Object MakeError(ErrorKind kind);
    static Object MakeDictionary(Dictionary dictionary);

    bool IsError() const { return isError; }
    ErrorKind Error() const { return error; }
    const Dictionary& GetDictionary() const { return dictionary; }

private:
    bool isError = false;
    ErrorKind error = ErrorKind::ConnectionInvalid;
    Dictionary dictionary;
};

using Handler = std::function<void(const Object&)>;

// Connect only to a service whose listening process runs as root.
constexpr uint64_t ConnectionPrivileged = 1u << 1;

// Folder of the service sockets: the build setting, unless a test has set another one.
std::string RuntimeDirectory();
// Tests only; an empty text restores the build setting. Set it before connections are made.
void SetRuntimeDirectoryForTesting(const std::string& folder);
std::string ServiceSocketPath(const std::string& serviceName);

// The client end of a connection. The socket is opened on the first message after Resume;
// a failed or untrusted connect makes the connection invalid. Every reply handler runs exactly
// once: with the reply, with ConnectionInterrupted when the service went away first, or with
// ConnectionInvalid after Cancel. After Cancel the event handler receives ConnectionInvalid.
// All operations may be called from any thread, including from the handlers.
class Connection
{
public:
    Connection(const std::string& serviceName, uint64_t flags);
    // Cancels, runs the remaining handlers and joins the connection's thread (when destroyed
    // from one of its own handlers the thread finishes on its own instead).
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Set before Resume.
    void SetEventHandler(Handler handler);
    void Resume();
    void Cancel();
    void Send(const Dictionary& message);
    void SendWithReply(const Dictionary& message, Handler replyHandler);

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};

struct PeerCredentials
{
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Peer credentials of a connected Unix socket (SO_PEERCRED).
bool GetPeerCredentials(int fd, PeerCredentials& credentials);

// One accepted client of a Listener; its messages are handled on a thread of its own.
class PeerConnection
{
public:
    virtual ~PeerConnection() = default;
    virtual const PeerCredentials& Credentials() const = 0;
    // A message the client did not ask for (delivered to its event handler).
    virtual void Send(const Dictionary& message) = 0;
    // Shuts the socket down; pending requests of the client end as interrupted.
    virtual void Close() = 0;
};

// The service end: accepts clients on a socket path and hands their messages to a handler.
class Listener
{
public:
    // Called on the accepting thread for every new client; false closes it unserved.
    using AcceptHandler = std::function<bool(const PeerCredentials&)>;
    // Called on the client's thread for every message. When the client expects a reply, the
    // reply dictionary is sent back unless the handler set sendReply to false.
    using MessageHandler =
        std::function<void(PeerConnection& peer, const Dictionary& message, Dictionary& reply, bool& sendReply)>;

    Listener(AcceptHandler accept, MessageHandler handler);
    ~Listener(); // Stop
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens under a temporary name, sets the mode, then renames the socket into place
    // (replacing a stale one) and starts accepting.
    // False with error set when any step fails.
    bool Listen(const std::string& socketPath, mode_t socketMode, std::string& error);
    // Shuts every client socket down (their handlers still finish).
    void CloseAllPeers();
    // Stops accepting, closes every client, waits for the handlers and removes the socket file.
    void Stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl;
};
} // namespace Xpc
} // namespace Korvane
