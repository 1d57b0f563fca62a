/*
 * Carries dictionaries of string or byte values between processes over Unix stream sockets, in
 * length-prefixed frames tagged as message, request or reply. A client Connection runs one
 * background thread that connects lazily to the service socket in the runtime folder and writes
 * queued frames. That thread matches replies to requests by id and calls reply and event handlers
 * outside its lock. A Listener binds the socket and accepts clients on its own thread, checking
 * their credentials. It serves each client on a dedicated thread that passes every frame to one
 * message handler and writes back replies to requests.
 */
#include "XpcConnection.h"

#include "BuildSettings.h"
#include "CLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace Korvane
{
namespace Xpc
{
namespace
{
const char* const LogCategory = "ipc";
// Upper bound on a frame's length field. A larger value is treated as malformed, so a corrupt
// length ends the stream instead of growing the read buffer without limit.
constexpr uint32_t MaxFrameBytes = 16u * 1024u * 1024u;
// Type tags written before each dictionary entry; Parse rejects any other tag.
constexpr uint8_t TypeString = 1;
constexpr uint8_t TypeData = 2;

// Frame: u32 length (big endian) of what follows, u8 kind, u64 request id, serialized dictionary.
enum FrameKind : uint8_t
{
    KindMessage = 0, // no reply wanted (or unsolicited from the service)
    KindRequest = 1, // the sender waits for a reply with the same id
    KindReply = 2,
};

// Appends value as four bytes, most significant first; e.g. 0x0000010D becomes 00 00 01 0D.
void PutU32(std::string& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void PutU64(std::string& out, uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads a big-endian value at pos and advances pos past it. Returns false, without moving pos,
// when fewer than four bytes remain; pos must not exceed the buffer size.
bool GetU32(const std::string& in, size_t& pos, uint32_t& value)
{
    if (in.size() - pos < 4)
        return false;
    value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[pos++]);
    return true;
}

bool GetU64(const std::string& in, size_t& pos, uint64_t& value)
{
    if (in.size() - pos < 8)
        return false;
    value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[pos++]);
    return true;
}

// The length field counts the kind byte, the 8-byte id and the body, but not itself. An empty
// dictionary serializes to 4 bytes, so its frame has length 13 and occupies 17 bytes.
std::string MakeFrame(FrameKind kind, uint64_t id, const Dictionary& dictionary)
{
    const std::string body = dictionary.Serialize();
    std::string frame;
    frame.reserve(4 + 1 + 8 + body.size());
    PutU32(frame, static_cast<uint32_t>(1 + 8 + body.size()));
    frame.push_back(static_cast<char>(kind));
    PutU64(frame, id);
    frame += body;
    return frame;
}

struct Frame
{
    FrameKind kind = KindMessage;
    uint64_t id = 0;
    Dictionary dictionary;
};

enum class TakeResult
{
    Frame,
    NeedMore,
    Malformed,
};

// Takes one complete frame off the front of buffer.
TakeResult TakeFrame(std::string& buffer, Frame& frame)
{
    // The buffer is left untouched unless a whole frame parses. NeedMore means wait for more
    // bytes; Malformed means the stream cannot be resynchronized, and the caller drops the
    // connection.
    size_t pos = 0;
    uint32_t length = 0;
    if (!GetU32(buffer, pos, length))
        return TakeResult::NeedMore;
    // Anything under nine cannot hold the kind byte and the id.
    if (length < 9 || length > MaxFrameBytes)
        return TakeResult::Malformed;
    if (buffer.size() - pos < length)
        return TakeResult::NeedMore;
    const uint8_t kind = static_cast<uint8_t>(buffer[pos++]);
    if (kind > KindReply)
        return TakeResult::Malformed;
    uint64_t id = 0;
    // Cannot fail here: length is at least 9 and the whole frame is buffered, so eight bytes
    // follow the kind.
    GetU64(buffer, pos, id);
    Dictionary dictionary;
    // The body is exactly the rest of the frame. Parse fails on missing or trailing bytes, so a
    // body that does not match the length is rejected.
    if (!Dictionary::Parse(buffer.substr(pos, length - 9), dictionary))
        return TakeResult::Malformed;
    // Consumes the 4-byte length field plus the frame, leaving any following frame at the front.
    buffer.erase(0, 4 + static_cast<size_t>(length));
    frame.kind = static_cast<FrameKind>(kind);
    frame.id = id;
    frame.dictionary = std::move(dictionary);
    return TakeResult::Frame;
}

// Blocking send of the whole string, resuming after partial writes and interrupted calls.
// MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::mutex& RuntimeDirMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& RuntimeDirOverride()
{
    static std::string folder;
    return folder;
}

// sun_path needs room for the terminating NUL, so a path as long as sun_path is refused; the copy
// includes that NUL.
bool MakeSocketAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Self-pipe used to interrupt a poll from another thread: Wake writes a byte, the polling thread
// sees the read end readable, and Drain empties it. Both ends are non-blocking, so Wake never
// blocks on a full pipe (which already wakes the poller) and Drain stops once nothing is left. If
// pipe2 fails, both ends stay -1 and Wake and Drain do nothing.
struct WakePipe
{
    int fds[2] = {-1, -1};
    WakePipe()
    {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            fds[0] = fds[1] = -1;
    }
    ~WakePipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    void Wake() const
    {
        const char byte = 1;
        if (fds[1] >= 0)
        {
            ssize_t ignored = ::write(fds[1], &byte, 1);
            (void)ignored;
        }
    }
    void Drain() const
    {
        char buffer[64];
        while (fds[0] >= 0 && ::read(fds[0], buffer, sizeof(buffer)) > 0)
        {
        }
    }
};
} // namespace

const char* ErrorName(ErrorKind kind)
{
    switch (kind)
    {
    case ErrorKind::ConnectionInvalid:
        return "Connection invalid";
    case ErrorKind::ConnectionInterrupted:
        return "Connection interrupted";
    case ErrorKind::TerminationImminent:
        return "Termination imminent";
    }
    // Reached for any value the switch does not name.
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Dictionary and Object

void Dictionary::SetString(const std::string& key, const std::string& value)
{
    // Replaces any earlier entry under key, even one of the other kind.
    entries[key] = Value{false, value};
}

void Dictionary::SetData(const std::string& key, const std::string& bytes)
{
    entries[key] = Value{true, bytes};
}

// Null when the key is absent or holds bytes set with SetData; the two getters never return each
// other's entries.
const std::string* Dictionary::GetString(const std::string& key) const
{
    auto it = entries.find(key);
    return (it != entries.end() && !it->second.isData) ? &it->second.bytes : nullptr;
}

const std::string* Dictionary::GetData(const std::string& key) const
{
    auto it = entries.find(key);
    return (it != entries.end() && it->second.isData) ? &it->second.bytes : nullptr;
}

// Layout: u32 entry count, then per entry a type byte, u32 key length, key, u32 value length and
// value. A single string entry "a" = "bc" takes 4 + 1 + 4 + 1 + 4 + 2 = 16 bytes.
std::string Dictionary::Serialize() const
{
    std::string out;
    PutU32(out, static_cast<uint32_t>(entries.size()));
    for (const auto& entry : entries)
    {
        out.push_back(static_cast<char>(entry.second.isData ? TypeData : TypeString));
        PutU32(out, static_cast<uint32_t>(entry.first.size()));
        out += entry.first;
        PutU32(out, static_cast<uint32_t>(entry.second.bytes.size()));
        out += entry.second.bytes;
    }
    return out;
}

// Rejects unknown type bytes, lengths running past the end, duplicate keys and trailing bytes. out
// is cleared first, so on failure it may hold the entries parsed so far.
bool Dictionary::Parse(const std::string& bytes, Dictionary& out)
{
    out.entries.clear();
    size_t pos = 0;
    uint32_t count = 0;
    if (!GetU32(bytes, pos, count))
        return false;
    for (uint32_t i = 0; i < count; ++i)
    {
        // A declared count larger than the entries present fails here instead of reading past the
        // end.
        if (pos >= bytes.size())
            return false;
        const uint8_t type = static_cast<uint8_t>(bytes[pos++]);
        if (type != TypeString && type != TypeData)
            return false;
        uint32_t keyLength = 0;
        if (!GetU32(bytes, pos, keyLength) || bytes.size() - pos < keyLength)
            return false;
        std::string key = bytes.substr(pos, keyLength);
        pos += keyLength;
        uint32_t valueLength = 0;
        if (!GetU32(bytes, pos, valueLength) || bytes.size() - pos < valueLength)
            return false;
        if (out.entries.count(key) != 0)
            return false;
        out.entries[key] = Value{type == TypeData, bytes.substr(pos, valueLength)};
        pos += valueLength;
    }
    return pos == bytes.size();
}

Object Object::MakeError(ErrorKind kind)
{
    Object object;
    object.isError = true;
    object.error = kind;
    return object;
}

Object Object::MakeDictionary(Dictionary dictionary)
{
    Object object;
    object.dictionary = std::move(dictionary);
    return object;
}

// An empty override means none is set, so tests restore the build setting by passing an empty
// string.
std::string RuntimeDirectory()
{
    std::lock_guard<std::mutex> lock(RuntimeDirMutex());
    return RuntimeDirOverride().empty() ? std::string(BuildSettings::IpcRuntimeDir) : RuntimeDirOverride();
}

void SetRuntimeDirectoryForTesting(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(RuntimeDirMutex());
    RuntimeDirOverride() = folder;
}

std::string ServiceSocketPath(const std::string& serviceName)
{
    // E.g. runtime folder /r and service name helper give /r/helper.sock.
    return RuntimeDirectory() + "/" + serviceName + ".sock";
}

bool GetPeerCredentials(int fd, PeerCredentials& credentials)
{
    ucred cred{};
    socklen_t length = sizeof(cred);
    // SO_PEERCRED reports the process that connected the socket, as the kernel recorded it at
    // connect time.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
        return false;
    credentials.pid = cred.pid;
    credentials.uid = cred.uid;
    credentials.gid = cred.gid;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Client connection

struct Connection::Impl
{
    // A frame waiting for the thread; items with a reply handler move their handler into awaiting
    // once the frame is copied to the write buffer.
    struct Outgoing
    {
        std::string frame;
        uint64_t id = 0;
        Handler reply; // empty for plain messages
    };

    std::string serviceName;
    uint64_t flags = 0;
    WakePipe wake;
    std::thread thread;

    std::mutex mutex; // guards everything below except the thread-only members
    Handler eventHandler;
    bool resumed = false;
    bool cancelRequested = false;
    bool shutdown = false;
    uint64_t nextId = 1;
    std::deque<Outgoing> outgoing;

    // Thread only.
    bool invalid = false;   // cancelled or failed; final
    bool finalized = false; // the invalid errors have been delivered
    int fd = -1;
    std::string writeBuffer;
    std::string readBuffer;
    // Reply handlers of requests already moved to the write buffer, keyed by request id. Each is
    // answered by the matching reply frame, or with an error when the socket breaks or the
    // connection becomes invalid.
    std::map<uint64_t, Handler> awaiting;

    // Queues item under the lock and wakes the thread; an item with a reply handler takes the next
    // id.
    void Post(Outgoing item)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (item.reply)
                item.id = nextId++;
            outgoing.push_back(std::move(item));
        }
        wake.Wake();
    }

    // Both buffers are cleared so a partial frame from the old socket is never mixed with the
    // stream of a new one.
    void CloseSocket()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        writeBuffer.clear();
        readBuffer.clear();
    }

    // Blocking connect, called by Run with the mutex released. With ConnectionPrivileged set, the
    // service must run as uid 0, so a socket bound at the same path by another user's process is
    // refused. The socket becomes non-blocking only after that check, so Run's send and recv never
    // block.
    bool OpenSocket()
    {
        const std::string path = ServiceSocketPath(serviceName);
        sockaddr_un address{};
        if (!MakeSocketAddress(path, address))
        {
            CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Service socket path too long: ", path);
            return false;
        }
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return false;
        int rc;
        // A connect interrupted by a signal is retried.
        do
            rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
        {
            CLog::GetInstance()->Log(LogCategory, LOG_INFO, "Cannot connect to ", serviceName, ": ",
                                     std::strerror(errno));
            ::close(s);
            return false;
        }
        if ((flags & ConnectionPrivileged) != 0)
        {
            PeerCredentials peer;
            if (!GetPeerCredentials(s, peer) || peer.uid != 0)
            {
                CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Refusing service ", serviceName,
                                         " not running as root (uid ", peer.uid, ")");
                ::close(s);
                return false;
            }
        }
        ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
        fd = s;
        return true;
    }

    // The socket broke: every request in flight is answered "interrupted"; a later message
    // opens a new socket.
    void Interrupt(std::vector<std::function<void()>>& calls, const Handler& event)
    {
        // Handlers are only collected into calls; Run invokes them after this returns, outside the
        // mutex.
        CloseSocket();
        for (auto& entry : awaiting)
        {
            Handler reply = std::move(entry.second);
            calls.emplace_back([reply]() { reply(Object::MakeError(ErrorKind::ConnectionInterrupted)); });
        }
        awaiting.clear();
        if (event)
            calls.emplace_back([event]() { event(Object::MakeError(ErrorKind::ConnectionInterrupted)); });
    }

    // Each pass does two things. First, under the mutex, it settles the state and moves queued
    // frames into the write buffer or fails them. Then, outside the mutex, it runs the collected
    // handlers, polls the wake pipe and the socket, and handles one round of I/O. Handlers are
    // never called with the mutex held, so they may call Send, Cancel or SetEventHandler
    // themselves.
    void Run()
    {
        for (;;)
        {
            std::vector<std::function<void()>> calls;
            bool exitNow = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Cancel is sticky: once set, invalid stays true for the rest of the thread's
                // life.
                if (cancelRequested)
                    invalid = true;
                // The socket is opened only once resumed and something is queued, so an idle
                // connection holds no socket; after an interruption, the next queued item
                // reconnects.
                if (!invalid && resumed && !outgoing.empty() && fd < 0)
                {
                    // Unlocked around the blocking connect so Send and the other methods are not
                    // held up by it.
                    lock.unlock();
                    const bool opened = OpenSocket();
                    lock.lock();
                    // A failed connect makes the connection invalid for good; nothing retries.
                    if (!opened)
                        invalid = true;
                }
                if (invalid)
                {
                    // The requests in flight and the event handler get ConnectionInvalid only
                    // once. Later passes still answer requests queued after the cancel, each with
                    // ConnectionInvalid.
                    if (!finalized)
                    {
                        CloseSocket();
                        for (auto& entry : awaiting)
                        {
                            Handler reply = std::move(entry.second);
                            calls.emplace_back([reply]() { reply(Object::MakeError(ErrorKind::ConnectionInvalid)); });
                        }
                        awaiting.clear();
                    }
                    for (auto& item : outgoing)
                        if (item.reply)
                        {
                            Handler reply = std::move(item.reply);
                            calls.emplace_back([reply]() { reply(Object::MakeError(ErrorKind::ConnectionInvalid)); });
                        }
                    outgoing.clear();
                    if (!finalized && eventHandler)
                    {
                        Handler event = eventHandler;
                        calls.emplace_back([event]() { event(Object::MakeError(ErrorKind::ConnectionInvalid)); });
                    }
                    finalized = true;
                    // Only the destructor sets shutdown. After Cancel alone the thread keeps
                    // running, so later requests still get their error replies.
                    exitNow = shutdown;
                }
                else if (resumed && fd >= 0)
                {
                    // Frames join the write buffer in queue order; their reply handlers wait in
                    // awaiting until the reply arrives.
                    for (auto& item : outgoing)
                    {
                        writeBuffer += item.frame;
                        if (item.reply)
                            awaiting[item.id] = std::move(item.reply);
                    }
                    outgoing.clear();
                }
            }
            for (auto& call : calls)
                call();
            calls.clear();
            if (exitNow)
                break;

            // With no socket, only the wake pipe is polled. POLLOUT is asked for only while bytes
            // are pending, which keeps the loop from spinning on a writable socket.
            pollfd fds[2] = {{wake.fds[0], POLLIN, 0}, {fd, 0, 0}};
            nfds_t count = 1;
            if (fd >= 0)
            {
                fds[1].events = static_cast<short>(POLLIN | (writeBuffer.empty() ? 0 : POLLOUT));
                count = 2;
            }
            if (::poll(fds, count, -1) < 0 && errno != EINTR)
                break;
            if ((fds[0].revents & POLLIN) != 0)
                wake.Drain();
            // Woken only by the pipe: back to the top, so newly queued frames, a resume or a
            // cancel are picked up.
            if (count < 2 || fds[1].revents == 0)
                continue;

            bool broken = (fds[1].revents & (POLLERR | POLLNVAL)) != 0;
            if (!broken && (fds[1].revents & POLLOUT) != 0 && !writeBuffer.empty())
            {
                // One non-blocking send per wakeup; a partial write leaves the rest for the next
                // POLLOUT.
                const ssize_t n = ::send(fd, writeBuffer.data(), writeBuffer.size(), MSG_NOSIGNAL);
                if (n > 0)
                    writeBuffer.erase(0, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    broken = true;
            }
            // POLLHUP is handled like readable data, so recv returns 0 and the hang-up is seen
            // after any last bytes.
            if (!broken && (fds[1].revents & (POLLIN | POLLHUP)) != 0)
            {
                char buffer[16384];
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n > 0)
                    readBuffer.append(buffer, static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    broken = true;
                // Every complete frame in the buffer is handled, since one recv can carry several.
                // A malformed frame stops parsing and drops the socket.
                for (;;)
                {
                    Frame frame;
                    const TakeResult taken = TakeFrame(readBuffer, frame);
                    if (taken == TakeResult::NeedMore)
                        break;
                    if (taken == TakeResult::Malformed)
                    {
                        CLog::GetInstance()->Log(LogCategory, LOG_ERROR, "Malformed message from ", serviceName);
                        broken = true;
                        break;
                    }
                    if (frame.kind == KindReply)
                    {
                        // A reply with an unknown id, such as one for a request already answered
                        // as interrupted, is dropped.
                        auto it = awaiting.find(frame.id);
                        if (it != awaiting.end())
                        {
                            Handler reply = std::move(it->second);
                            awaiting.erase(it);
                            // Held by shared pointer so the stored std::function, which must be
                            // copyable, does not copy the dictionary.
                            auto object = std::make_shared<Object>(Object::MakeDictionary(std::move(frame.dictionary)));
                            calls.emplace_back([reply, object]() { reply(*object); });
                        }
                    }
                    else
                    {
                        // Messages and requests from the service both go to the event handler; the
                        // client never sends a reply frame back.
                        Handler event;
                        {
                            // eventHandler is guarded by the mutex, unlike the thread-only fields
                            // used around it.
                            std::lock_guard<std::mutex> lock(mutex);
                            event = eventHandler;
                        }
                        if (event)
                        {
                            auto object = std::make_shared<Object>(Object::MakeDictionary(std::move(frame.dictionary)));
                            calls.emplace_back([event, object]() { event(*object); });
                        }
                    }
                }
            }
            // Requests already written are answered ConnectionInterrupted. Items still queued stay
            // queued and go out on a new socket, so the connection remains usable.
            if (broken)
            {
                Handler event;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    event = eventHandler;
                }
                Interrupt(calls, event);
            }
            for (auto& call : calls)
                call();
        }
        // Reached after shutdown, or when poll fails with anything but EINTR.
        CloseSocket();
        std::lock_guard<std::mutex> lock(mutex);
        eventHandler = nullptr; // handlers may own the connection's owner; break the cycle
    }
};

// The thread holds its own shared_ptr to Impl, so Impl lives until Run returns even after the
// Connection is gone.
Connection::Connection(const std::string& serviceName, uint64_t flags) : impl(std::make_shared<Impl>())
{
    impl->serviceName = serviceName;
    impl->flags = flags;
    std::shared_ptr<Impl> self = impl;
    impl->thread = std::thread([self]() { self->Run(); });
}

Connection::~Connection()
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->cancelRequested = true;
        impl->shutdown = true;
    }
    impl->wake.Wake();
    // When the Connection is destroyed from a handler on its own thread, joining would wait on
    // itself, so the thread is detached. Run still sees shutdown and ends once the current
    // handlers return.
    if (impl->thread.get_id() == std::this_thread::get_id())
        impl->thread.detach();
    else if (impl->thread.joinable())
        impl->thread.join();
}

void Connection::SetEventHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->eventHandler = std::move(handler);
}

void Connection::Resume()
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        // Nothing is connected or written before Resume; items sent earlier stay queued.
        impl->resumed = true;
    }
    impl->wake.Wake();
}

void Connection::Cancel()
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->cancelRequested = true;
    }
    impl->wake.Wake();
}

void Connection::Send(const Dictionary& message)
{
    Impl::Outgoing item;
    item.frame = MakeFrame(KindMessage, 0, message);
    impl->Post(std::move(item));
}

// Without a handler, the message goes out as a plain message, with no id and no reply.
void Connection::SendWithReply(const Dictionary& message, Handler replyHandler)
{
    if (!replyHandler)
        return Send(message);
    Impl::Outgoing item;
    item.reply = std::move(replyHandler);
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        // The id and the queue push take separate locks, so items can enter the queue out of id
        // order; replies are matched by id, so order does not matter.
        item.id = impl->nextId++;
    }
    item.frame = MakeFrame(KindRequest, item.id, message);
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->outgoing.push_back(std::move(item));
    }
    impl->wake.Wake();
}

// ---------------------------------------------------------------------------------------------
// Service side

namespace
{
// One accepted client, served by its own thread that blocks in recv. Other threads may Send or
// Close at any time; writeMutex keeps their frames from interleaving with replies written by
// Serve.
class Peer : public PeerConnection
{
public:
    Peer(int fd_, const PeerCredentials& credentials_) : fd(fd_), credentials(credentials_) {}
    ~Peer() override
    {
        if (thread.joinable())
            thread.join();
        if (fd >= 0)
            ::close(fd);
    }

    const PeerCredentials& Credentials() const override { return credentials; }

    void Send(const Dictionary& message) override { Write(MakeFrame(KindMessage, 0, message)); }

    // shutdown rather than close keeps the descriptor valid for the serving thread, whose recv
    // then returns 0 so Serve ends. The destructor closes it after joining.
    void Close() override
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (!closed)
            ::shutdown(fd, SHUT_RDWR);
        closed = true;
    }

    bool Write(const std::string& frame)
    {
        std::lock_guard<std::mutex> lock(writeMutex);
        return !closed && WriteAll(fd, frame);
    }

    // Frames are handled one at a time in arrival order on this thread. A message never gets a
    // reply; a request gets one unless the handler clears sendReply. A client that sends a reply
    // frame or anything malformed loses its connection.
    void Serve(const Listener::MessageHandler& handler)
    {
        std::string buffer;
        char chunk[16384];
        for (;;)
        {
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<size_t>(n));
            bool stop = false;
            for (;;)
            {
                Frame frame;
                const TakeResult taken = TakeFrame(buffer, frame);
                if (taken == TakeResult::NeedMore)
                    break;
                if (taken == TakeResult::Malformed || frame.kind == KindReply)
                {
                    CLog::GetInstance()->Log(LogCategory, LOG_WARNING, "Malformed message from pid ",
                                             credentials.pid, "; closing");
                    stop = true;
                    break;
                }
                Dictionary reply;
                bool sendReply = true;
                handler(*this, frame.dictionary, reply, sendReply);
                if (frame.kind == KindRequest && sendReply)
                    Write(MakeFrame(KindReply, frame.id, reply));
            }
            if (stop)
                break;
        }
        Close();
        // Set last, so the listener reaps this peer only after Serve is finished with it, and the
        // destructor's join returns promptly.
        done = true;
    }

    int fd;
    PeerCredentials credentials;
    std::thread thread;
    std::atomic<bool> done{false};

private:
    std::mutex writeMutex;
    bool closed = false;
};
} // namespace

// Shared with the accept thread through shared_ptr. peers is guarded by mutex: the accept thread
// adds to it, while Stop and CloseAllPeers walk it.
struct Listener::Impl
{
    AcceptHandler accept;
    MessageHandler handler;
    WakePipe wake;
    int listenFd = -1;
    std::string socketPath;
    // Inode of the socket this listener put in place; Stop uses it to leave alone a socket bound
    // later by another instance.
    ino_t socketInode = 0;
    std::thread acceptThread;
    std::mutex mutex;
    std::list<std::unique_ptr<Peer>> peers;
    std::atomic<bool> stopping{false};

    // Runs on each accept, so finished peers are destroyed, and their threads joined, only when a
    // new client arrives or at Stop.
    void ReapFinished()
    {
        std::lock_guard<std::mutex> lock(mutex);
        peers.remove_if([](const std::unique_ptr<Peer>& peer) { return peer->done.load(); });
    }

    void AcceptLoop()
    {
        while (!stopping)
        {
            pollfd fds[2] = {{wake.fds[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Stop sets stopping before waking the pipe, so a wakeup from Stop always ends the
            // loop.
            if (stopping)
                break;
            if ((fds[1].revents & POLLIN) == 0)
                continue;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept just waits for the next client.
            if (fd < 0)
                continue;
            ReapFinished();
            PeerCredentials credentials;
            // Credentials are checked before any byte is read. Without an accept handler, every
            // peer whose credentials can be read is taken.
            if (!GetPeerCredentials(fd, credentials) || (accept && !accept(credentials)))
            {
                ::close(fd);
                continue;
            }
            // Registered before it serves, so that CloseAllPeers and Stop always reach it.
            auto peer = std::make_unique<Peer>(fd, credentials);
            Peer* raw = peer.get();
            // Each peer thread gets its own copy of the handler.
            MessageHandler messageHandler = handler;
            std::lock_guard<std::mutex> lock(mutex);
            peers.push_back(std::move(peer));
            raw->thread = std::thread([raw, messageHandler]() { raw->Serve(messageHandler); });
        }
    }
};

Listener::Listener(AcceptHandler accept, MessageHandler handler) : impl(std::make_shared<Impl>())
{
    impl->accept = std::move(accept);
    impl->handler = std::move(handler);
}

Listener::~Listener()
{
    Stop();
}

// E.g. /run/k/helper.sock gets the temporary name /run/k/.helper.sock.1234 for pid 1234. A path
// without a slash gives .helper.sock.1234 in the current folder.
bool Listener::Listen(const std::string& socketPath, mode_t socketMode, std::string& error)
{
    sockaddr_un address{};
    // Bound and listening under a temporary name first, then renamed into place, so that the
    // socket path never names a socket that refuses connections.
    const size_t slash = socketPath.rfind('/');
    const std::string temporaryPath = socketPath.substr(0, slash + 1) + "." +
                                      socketPath.substr(slash + 1) + "." + std::to_string(::getpid());
    // Both paths must fit in sun_path; the temporary one is filled in last, so address holds it
    // for bind.
    if (!MakeSocketAddress(socketPath, address) || !MakeSocketAddress(temporaryPath, address))
    {
        error = "socket path too long: " + socketPath;
        return false;
    }
    struct stat info{};
    // An existing socket at the path is replaced by the rename below, but any other kind of file
    // is left alone and the call fails.
    if (::lstat(socketPath.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode))
    {
        error = "not a socket: " + socketPath;
        return false;
    }
    ::unlink(temporaryPath.c_str());
    // The unlink just above removes a leftover temporary socket from an earlier process with the
    // same pid, which would make bind fail.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // The mode is set before listen and the rename, so the socket never appears at its final path
    // with the default permissions.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(temporaryPath.c_str(), socketMode) != 0 || ::listen(s, 16) != 0 ||
        ::rename(temporaryPath.c_str(), socketPath.c_str()) != 0)
    {
        error = socketPath + ": " + std::strerror(errno);
        ::close(s);
        ::unlink(temporaryPath.c_str());
        return false;
    }
    impl->listenFd = s;
    impl->socketPath = socketPath;
    if (::lstat(socketPath.c_str(), &info) == 0)
        impl->socketInode = info.st_ino;
    std::shared_ptr<Impl> self = impl;
    // The accept thread starts only after the socket is in place, and holds its own reference to
    // Impl.
    impl->acceptThread = std::thread([self]() { self->AcceptLoop(); });
    return true;
}

// Peers are closed but stay in the list until the next reap or Stop destroys them.
void Listener::CloseAllPeers()
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    for (auto& peer : impl->peers)
        peer->Close();
}

// A second call finds no thread to join, no listening socket and no peers, so Stop followed by
// destruction does no more work.
void Listener::Stop()
{
    impl->stopping = true;
    impl->wake.Wake();
    if (impl->acceptThread.joinable())
        impl->acceptThread.join();
    if (impl->listenFd >= 0)
    {
        ::close(impl->listenFd);
        impl->listenFd = -1;
        // Leave a socket that a newer service instance has bound in the meantime.
        struct stat info{};
        if (::lstat(impl->socketPath.c_str(), &info) == 0 && info.st_ino == impl->socketInode)
            ::unlink(impl->socketPath.c_str());
    }
    // Peers are moved out under the lock, then closed and destroyed outside it.
    std::list<std::unique_ptr<Peer>> peers;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        peers.swap(impl->peers);
    }
    for (auto& peer : peers)
        peer->Close();
    peers.clear(); // joins each client's thread
}
} // namespace Xpc
} // namespace Korvane
