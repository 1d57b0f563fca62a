/*
 * Exercises the Xpc layer: the dictionary's serialize and parse round trip, its rejection of
 * malformed bytes, and how a connection answers when it is cancelled, when the service drops it,
 * when no service exists and when a listener refuses it. Recorder collects every object delivered
 * to a handler, along with the thread that delivered it, and lets a test block until a given count
 * has arrived. The XpcConnectionTest fixture points the layer's runtime directory at a temporary
 * folder in SetUp and clears it in TearDown, so ServiceSocketPath names sockets inside that
 * folder. Handlers are installed before Resume, and every send follows Resume.
 */
#include "IpcTestSupport.h"
#include "XpcConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

using namespace Korvane;
using IpcTest::Folder;

namespace
{
// Shared sink for handler callbacks that may run on the layer's own thread; every member is read
// or written under mutex except where a test reads the vectors after its waits have finished.
struct Recorder
{
    std::mutex mutex;
    std::condition_variable cv;
    // objects and threads grow together under one lock, so threads[i] is the thread that delivered
    // objects[i].
    std::vector<Xpc::Object> objects;
    std::vector<std::thread::id> threads;

    // The returned handler captures this, so the Recorder must outlive every connection holding
    // it; the cancel test closes the connection's scope before reading its Recorders.
    Xpc::Handler Handler()
    {
        return [this](const Xpc::Object& object) {
            std::lock_guard<std::mutex> lock(mutex);
            objects.push_back(object);
            threads.push_back(std::this_thread::get_id());
            cv.notify_all();
        };
    }
    // True once at least count objects exist, false after ms milliseconds; the predicate also
    // covers objects that arrived before the call and spurious wakeups.
    bool WaitFor(size_t count, int ms = 2000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&]() { return objects.size() >= count; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return objects.size();
    }
};
} // namespace

// Strings and data are distinct types after parsing: asking for the other type returns null. The
// data value is built with an explicit length of 4 so its embedded NUL survives, and an empty
// string stays a present string.
TEST(XpcDictionary, RoundTripKeepsTypesAndBytes)
{
    Xpc::Dictionary dictionary;
    dictionary.SetString("source", "updater");
    dictionary.SetData("message", std::string("a\0b\xff", 4));
    dictionary.SetString("empty", "");
    Xpc::Dictionary parsed;
    ASSERT_TRUE(Xpc::Dictionary::Parse(dictionary.Serialize(), parsed));
    EXPECT_EQ(parsed.Size(), 3u);
    ASSERT_NE(parsed.GetString("source"), nullptr);
    EXPECT_EQ(*parsed.GetString("source"), "updater");
    EXPECT_EQ(parsed.GetData("source"), nullptr);
    ASSERT_NE(parsed.GetData("message"), nullptr);
    EXPECT_EQ(*parsed.GetData("message"), std::string("a\0b\xff", 4));
    EXPECT_EQ(parsed.GetString("message"), nullptr);
    EXPECT_EQ(*parsed.GetString("empty"), "");
}

// The edits assume the serialized form starts with a four-byte count followed by entries whose
// first byte is a type tag; "count beyond data" declares 5 entries with no bytes after the count.
TEST(XpcDictionary, MalformedInputIsRejected)
{
    Xpc::Dictionary one;
    one.SetString("k", "v");
    const std::string good = one.Serialize();
    std::string badType = good;
    // 9 is used as a type tag that Parse does not accept.
    badType[4] = 9;
    std::string duplicate = good;
    // Raises the count to 2 and appends the same entry again, giving two entries with key "k".
    duplicate[3] = 2;
    duplicate += good.substr(4);
    const std::map<std::string, std::string> cases = {
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "x"},
        {"unknown type", badType},
        {"duplicate key", duplicate},
        {"count beyond data", std::string("\0\0\0\x05", 4)},
        {"too short for a count", std::string("\0\0", 2)},
    };
    for (const auto& entry : cases)
    {
        // A fresh Dictionary for each case, so one case's partial parse cannot affect the next.
        Xpc::Dictionary parsed;
        EXPECT_FALSE(Xpc::Dictionary::Parse(entry.second, parsed)) << entry.first;
    }
}

class XpcConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override { Xpc::SetRuntimeDirectoryForTesting(folder.path); }
    void TearDown() override { Xpc::SetRuntimeDirectoryForTesting(""); }
    Folder folder;
};

// The service blocks on the gate, so none of the three requests is ever answered before Cancel;
// each must then get exactly one ConnectionInvalid reply, and the event handler gets one
// ConnectionInvalid event.
TEST_F(XpcConnectionTest, CancelAnswersEveryOutstandingRequestOnceWithInvalid)
{
    IpcTest::Gate gate;
    IpcTest::TestService service(Xpc::ServiceSocketPath("com.Korvane.Test"), [&](const std::string&, std::string&) {
        gate.Wait();
        return true;
    });
    Recorder events;
    Recorder replies;
    {
        Xpc::Connection connection("com.Korvane.Test", 0);
        connection.SetEventHandler(events.Handler());
        connection.Resume();
        Xpc::Dictionary message;
        message.SetData("message", "hold");
        for (int i = 0; i < 3; ++i)
            connection.SendWithReply(message, replies.Handler());
        // Waits until the service has the first request, so Cancel acts on a live link with
        // requests still pending.
        ASSERT_TRUE(service.WaitForMessages(1));
        connection.Cancel();
        ASSERT_TRUE(replies.WaitFor(3));
        ASSERT_TRUE(events.WaitFor(1));
        // A request after the cancel is answered the same way, and nothing is sent.
        connection.SendWithReply(message, replies.Handler());
        ASSERT_TRUE(replies.WaitFor(4));
        // Releases the service's blocked handler before the connection and service are destroyed
        // at the end of the scope.
        gate.Open();
    }
    // Counted after the connection is destroyed, so any duplicate answer produced during teardown
    // would show up here.
    EXPECT_EQ(replies.Count(), 4u);
    for (const auto& object : replies.objects)
    {
        ASSERT_TRUE(object.IsError());
        EXPECT_EQ(object.Error(), Xpc::ErrorKind::ConnectionInvalid);
    }
    ASSERT_EQ(events.Count(), 1u);
    EXPECT_EQ(events.objects[0].Error(), Xpc::ErrorKind::ConnectionInvalid);
    EXPECT_NE(replies.threads[0], std::this_thread::get_id()) << "handlers run on the layer's thread";
}

// The first request blocks inside the service while its peer is closed, so the pending reply and
// the event both report ConnectionInterrupted; the next send must open a new link and get a real
// reply.
TEST_F(XpcConnectionTest, ServiceGoingAwayInterruptsAndNextMessageReconnects)
{
    IpcTest::Gate gate;
    std::atomic<int> calls{0};
    IpcTest::TestService service(Xpc::ServiceSocketPath("com.Korvane.Test"), [&](const std::string&, std::string& reply) {
        // Only the first call blocks; every later call answers at once.
        if (calls++ == 0)
            gate.Wait();
        reply = "second";
        return true;
    });
    Recorder events;
    Recorder replies;
    Xpc::Connection connection("com.Korvane.Test", 0);
    connection.SetEventHandler(events.Handler());
    connection.Resume();
    Xpc::Dictionary message;
    message.SetData("message", "x");
    connection.SendWithReply(message, replies.Handler());
    ASSERT_TRUE(service.WaitForMessages(1));
    service.Listener().CloseAllPeers();
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.objects[0].Error(), Xpc::ErrorKind::ConnectionInterrupted);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.objects[0].Error(), Xpc::ErrorKind::ConnectionInterrupted);
    gate.Open();

    connection.SendWithReply(message, replies.Handler());
    ASSERT_TRUE(replies.WaitFor(2));
    ASSERT_FALSE(replies.objects[1].IsError());
    // The text the service wrote into reply comes back under the "message" data key.
    EXPECT_EQ(*replies.objects[1].GetDictionary().GetData("message"), "second");
}

// No service socket exists under this name, so both the reply and the event report
// ConnectionInvalid rather than ConnectionInterrupted.
TEST_F(XpcConnectionTest, MissingServiceMakesTheConnectionInvalid)
{
    Recorder events;
    Recorder replies;
    Xpc::Connection connection("com.Korvane.Nobody", 0);
    connection.SetEventHandler(events.Handler());
    connection.Resume();
    connection.SendWithReply(Xpc::Dictionary(), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    EXPECT_EQ(replies.objects[0].Error(), Xpc::ErrorKind::ConnectionInvalid);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(events.objects[0].Error(), Xpc::ErrorKind::ConnectionInvalid);
}

// The accept handler refuses every peer, so the message handler must never run; the credentials it
// saw must be this process's, since client and listener share it.
TEST_F(XpcConnectionTest, ListenerRefusesClientsItsAcceptHandlerRejects)
{
    std::atomic<int> served{0};
    // Written on the listener's thread; the refusal reaches the client through the socket,
    // which orders the write for the kernel but not for the thread sanitizer.
    std::mutex seenMutex;
    Xpc::PeerCredentials seen;
    Xpc::Listener listener(
        [&](const Xpc::PeerCredentials& peer) {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen = peer;
            return false;
        },
        [&](Xpc::PeerConnection&, const Xpc::Dictionary&, Xpc::Dictionary&, bool&) { ++served; });
    std::string error;
    ASSERT_TRUE(listener.Listen(Xpc::ServiceSocketPath("com.Korvane.Test"), 0666, error)) << error;
    Recorder replies;
    Xpc::Connection connection("com.Korvane.Test", 0);
    connection.Resume();
    connection.SendWithReply(Xpc::Dictionary(), replies.Handler());
    ASSERT_TRUE(replies.WaitFor(1));
    // Only checks that the reply is an error, not which kind.
    EXPECT_TRUE(replies.objects[0].IsError());
    EXPECT_EQ(served.load(), 0);
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen.pid, ::getpid());
    EXPECT_EQ(seen.uid, ::getuid());
}
