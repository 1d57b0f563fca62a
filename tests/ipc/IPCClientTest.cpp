/*
 * Tests IPCClient against services on the messaging layer, each listening on a socket in a
 * per-test scratch runtime folder. A request travels as a dictionary with a "source" string and a
 * "message" data field, and the reply's "message" becomes the reply text. Result codes seen here
 * are 0 for success, 2 for timeout, lost connection or missing service, 4 for a send while a reply
 * is pending, and 5 for a wait with nothing pending. The fourth constructor argument is the reply
 * timeout in milliseconds, where 0 means no limit. The fifth argument, when true, makes the client
 * refuse a service not running as root.
 */
#include "IPCClient.h"
#include "IpcTestSupport.h"
#include "XpcConnection.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace Korvane;
using IPC::IPCClient;
using IPC::IPCErrorCode;
using IpcTest::Folder;

namespace
{
// ServiceSocketPath turns this name into a socket path inside the current runtime folder.
const char* const Service = "com.Korvane.InstallHelper";

// Polls every 2 ms and returns false once the deadline passes. The condition is always checked at
// least once, so an already-true condition returns at once.
bool WaitUntil(const std::function<bool()>& condition, int ms = 2000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
} // namespace

// SetUp points the runtime folder at a fresh scratch Folder, so each test gets its own socket
// path. TearDown resets it before the Folder member is destroyed and the folder removed.
class IPCClientTest : public ::testing::Test
{
protected:
    void SetUp() override { Xpc::SetRuntimeDirectoryForTesting(folder.path); }
    void TearDown() override { Xpc::SetRuntimeDirectoryForTesting(""); }
    std::string SocketPath() const { return Xpc::ServiceSocketPath(Service); }
    Folder folder;
};

// Checks the wire format: each received dictionary has exactly two keys. Binary text with an
// embedded NUL and an empty message both round-trip unchanged.
TEST_F(IPCClientTest, RequestSendsSourceAndMessageDataAndReturnsTheReply)
{
    IpcTest::TestService service(SocketPath(), [](const std::string& message, std::string& reply) {
        reply = "re:" + message;
        return true;
    });
    IPCClient client("updater", "InstallHelper", nullptr, 2000, true, true);
    // The length argument keeps the NUL; without it the string would end at "bin".
    const std::vector<std::string> messages = {"GETVERSION", "run sh \"/x\"", std::string("bin\0ary", 7), ""};
    for (const auto& message : messages)
    {
        std::string reply;
        const IPCErrorCode result = client.Request(message, reply);
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(result.message.empty());
        EXPECT_EQ(reply, "re:" + message);
    }
    const auto received = service.Received();
    ASSERT_EQ(received.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
    {
        EXPECT_EQ(received[i].Size(), 2u);
        ASSERT_NE(received[i].GetString("source"), nullptr);
        EXPECT_EQ(*received[i].GetString("source"), "updater");
        ASSERT_NE(received[i].GetData("message"), nullptr) << "message travels as data";
        EXPECT_EQ(*received[i].GetData("message"), messages[i]);
    }
}

// The listener replies without a "message" key. The client must then clear the reply rather than
// leave "stale" in it. SetSource replaces the source given to the constructor.
TEST_F(IPCClientTest, ReplyWithoutMessageIsEmptyAndSourceFollowsSetSource)
{
    std::string source;
    Xpc::Listener listener(nullptr, [&](Xpc::PeerConnection&, const Xpc::Dictionary& message, Xpc::Dictionary& reply,
                                        bool&) {
        source = *message.GetString("source");
        reply.SetString("other", "x");
    });
    std::string error;
    ASSERT_TRUE(listener.Listen(SocketPath(), 0666, error)) << error;
    IPCClient client("updater", "InstallHelper", nullptr, 2000, false, true);
    client.SetSource("tester");
    std::string reply = "stale";
    EXPECT_EQ(client.Request("GETVERSION", reply).code, 0);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(source, "tester");
}

// With timeout 0, the first reply stays pending while the handler is blocked on the gate. Both
// SendWithReply and Send are then refused with 4 without sending anything. That is why the service
// records only "first" and "fourth".
TEST_F(IPCClientTest, SecondSendWhileAReplyIsPendingIsRefusedWithCode4AndNotSent)
{
    IpcTest::Gate gate;
    IpcTest::TestService service(SocketPath(), [&](const std::string& message, std::string& reply) {
        if (message == "first")
            gate.Wait();
        reply = message;
        return true;
    });
    IPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    ASSERT_EQ(client.SendWithReply("first", true).code, 0);
    EXPECT_EQ(client.SendWithReply("second", true).code, 4);
    EXPECT_EQ(client.Send("third", true).code, 4);
    gate.Open();
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 0);
    EXPECT_EQ(reply, "first");
    ASSERT_EQ(client.Request("fourth", reply).code, 0);
    const auto received = service.Received();
    ASSERT_EQ(received.size(), 2u) << "the refused messages never reached the service";
    EXPECT_EQ(*received[1].GetData("message"), "fourth");
}

// With nothing pending, WaitForReply returns 5 and empties the reply. Request consumes its own
// reply, so a second WaitForReply afterwards is again 5.
TEST_F(IPCClientTest, WaitWithNothingPendingIsCode5WithEmptyReply)
{
    IpcTest::TestService service(SocketPath(), [](const std::string&, std::string& reply) {
        reply = "ok";
        return true;
    });
    IPCClient client("updater", "InstallHelper", nullptr, 1000, true, false);
    std::string reply = "stale";
    EXPECT_EQ(client.WaitForReply(reply).code, 5);
    EXPECT_EQ(reply, "");
    ASSERT_EQ(client.Request("GETVERSION", reply).code, 0);
    EXPECT_EQ(reply, "ok");
    reply = "stale";
    EXPECT_EQ(client.WaitForReply(reply).code, 5) << "a reply is taken only once";
    EXPECT_EQ(reply, "");
}

// A 50 ms timeout while the handler waits on the gate yields 2 after at least 50 ms, and the reply
// is left untouched. The connection is dropped asynchronously, hence the polling. The gate is
// opened before the next Request so the blocked handler can finish; that Request must reconnect on
// its own.
TEST_F(IPCClientTest, TimedOutWaitCancelsWithCode2AndTheNextRequestReconnects)
{
    IpcTest::Gate gate;
    IpcTest::TestService service(SocketPath(), [&](const std::string& message, std::string& reply) {
        if (message == "slow")
            gate.Wait();
        reply = "answered " + message;
        return true;
    });
    IPCClient client("updater", "InstallHelper", nullptr, 50, true, true);
    std::string reply = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Request("slow", reply).code, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(reply, "untouched") << "a timed-out wait copies no reply";
    EXPECT_TRUE(WaitUntil([&]() { return !client.IsConnected(); })) << "the cancelled connection is invalid";
    gate.Open();
    EXPECT_EQ(client.Request("fast", reply).code, 0);
    EXPECT_EQ(reply, "answered fast");
}

// A 150 ms handler would exceed any small limit; timeout 0 waits without one.
TEST_F(IPCClientTest, ZeroTimeoutWaitsForASlowReply)
{
    IpcTest::TestService service(SocketPath(), [](const std::string&, std::string& reply) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        reply = "late";
        return true;
    });
    IPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    std::string reply;
    EXPECT_EQ(client.Request("x", reply).code, 0);
    EXPECT_EQ(reply, "late");
}

// The first call blocks on the gate. Closing all peers while its reply is pending makes
// WaitForReply return 2. The retry is the second call, so it answers at once over a new
// connection.
TEST_F(IPCClientTest, ServiceClosingMidRequestGivesCode2AndARetrySucceeds)
{
    IpcTest::Gate gate;
    std::atomic<int> calls{0};
    IpcTest::TestService service(SocketPath(), [&](const std::string&, std::string& reply) {
        if (calls++ == 0)
            gate.Wait();
        reply = "ok";
        return true;
    });
    IPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
    ASSERT_EQ(client.SendWithReply("run", true).code, 0);
    ASSERT_TRUE(service.WaitForMessages(1));
    service.Listener().CloseAllPeers();
    std::string reply;
    EXPECT_EQ(client.WaitForReply(reply).code, 2);
    gate.Open();
    EXPECT_EQ(client.Request("run", reply).code, 0);
    EXPECT_EQ(reply, "ok");
}

// The handler returns false, so no reply ever comes. The client's destructor must still return
// with the request pending. The gate opens only after the client is gone, letting the handler
// thread finish before the service is destroyed.
TEST_F(IPCClientTest, DestroyingAClientWithAPendingRequestReturns)
{
    IpcTest::Gate gate;
    IpcTest::TestService service(SocketPath(), [&](const std::string&, std::string&) {
        gate.Wait();
        return false;
    });
    {
        IPCClient client("updater", "InstallHelper", nullptr, 0, true, true);
        ASSERT_EQ(client.SendWithReply("never answered", true).code, 0);
        ASSERT_TRUE(service.WaitForMessages(1));
    }
    gate.Open();
}

// No service listens here. The client reports connected before any request, and the request fails
// with 2 and clears the flag. ConnectIfNeeded sets newConnection true only when it actually had to
// connect, so the second call reports false. Connecting and Reconnect both return 0 without a
// listener; failure shows only on a request.
TEST_F(IPCClientTest, MissingServiceGivesCode2AndClearsConnected)
{
    IPCClient client("updater", "InstallHelper", nullptr, 1000, true, true);
    EXPECT_TRUE(client.IsConnected());
    std::string reply;
    EXPECT_EQ(client.Request("GETVERSION", reply).code, 2);
    EXPECT_TRUE(WaitUntil([&]() { return !client.IsConnected(); }));
    bool newConnection = false;
    EXPECT_EQ(client.ConnectIfNeeded(newConnection).code, 0);
    EXPECT_TRUE(newConnection);
    EXPECT_EQ(client.ConnectIfNeeded(newConnection).code, 0);
    EXPECT_FALSE(newConnection);
    EXPECT_EQ(client.Reconnect().code, 0);
    EXPECT_TRUE(client.IsConnected());
}

// Before replying, the handler pushes a separate dictionary to the peer. The callback gets that
// message's text, possibly on another thread, so the vector is guarded by a mutex and polled.
TEST_F(IPCClientTest, UnsolicitedMessagesReachTheCallback)
{
    Xpc::Listener listener(nullptr, [](Xpc::PeerConnection& peer, const Xpc::Dictionary&, Xpc::Dictionary& reply,
                                       bool&) {
        Xpc::Dictionary news;
        news.SetData("message", "progress 50");
        peer.Send(news);
        reply.SetData("message", "done");
    });
    std::string error;
    ASSERT_TRUE(listener.Listen(SocketPath(), 0666, error)) << error;
    std::mutex mutex;
    std::vector<std::string> heard;
    IPCClient client(
        "updater", "InstallHelper",
        [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(text);
        },
        2000, true, true);
    std::string reply;
    ASSERT_EQ(client.Request("go", reply).code, 0);
    EXPECT_EQ(reply, "done");
    ASSERT_TRUE(WaitUntil([&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return !heard.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(heard, std::vector<std::string>{"progress 50"});
}

// Needs root. The socket folder is handed to user nobody, and the service runs there as uid 65534
// through setpriv. Reaper kills and reaps it on every exit path, including failed assertions. The
// root-checking client gets 2 from this service, while a client without the check gets "pong".
TEST_F(IPCClientTest, PrivilegedClientRefusesAServiceNotRunningAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a service as another user";
    const std::string userFolder = folder / "user";
    ASSERT_EQ(::mkdir(userFolder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(userFolder.c_str(), IpcTest::NobodyUid, IpcTest::NobodyUid), 0);
    Xpc::SetRuntimeDirectoryForTesting(userFolder);
    const std::string socketPath = Xpc::ServiceSocketPath(Service);
    const std::string tool = IpcTest::ToolPath();
    std::vector<const char*> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     tool.c_str(), "serve", socketPath.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawnp finds setpriv through PATH and passes the current environment on.
    ASSERT_EQ(::posix_spawnp(&pid, "setpriv", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
    struct Reaper
    {
        pid_t pid;
        ~Reaper()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    // The socket file appears only once the spawned service is listening; requests before that
    // would fail for another reason.
    ASSERT_TRUE(WaitUntil([&]() { return ::access(socketPath.c_str(), F_OK) == 0; }));

    std::string reply;
    IPCClient privileged("updater", "InstallHelper", nullptr, 2000, true, true);
    EXPECT_EQ(privileged.Request("ping", reply).code, 2);
    IPCClient plain("updater", "InstallHelper", nullptr, 2000, false, true);
    EXPECT_EQ(plain.Request("ping", reply).code, 0);
    EXPECT_EQ(reply, "pong");
}
