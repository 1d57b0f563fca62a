/*
 * Implements the client over the messaging layer, keeping all per-client data in one shared State
 * record that handlers on the layer's thread reach through weak pointers, so they do nothing once
 * the client is gone. Connect tears down any old connection, builds one for "com.Korvane." plus
 * the service name, and installs an event handler that tracks whether the connection is still
 * usable. SendWithReply stores a fresh promise and future together with a reply handler that
 * writes the reply text and then fulfils the promise. WaitForReply consumes that future, so at
 * most one request is outstanding. Disconnect, run by Connect and the destructor, cancels the
 * connection and drains any outstanding future before releasing it.
 */
#include "IPCClient.h"

#include "XpcConnection.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Korvane
{
namespace IPC
{
namespace
{
// Code 4 means a future is still valid, code 5 means WaitForReply has nothing to wait for, and
// code 2 means there is no connection object to send on.
const IPCErrorCode RequestPending(4);
const IPCErrorCode NothingPending(5);
const IPCErrorCode ConnectionLost(2);
} // namespace

// The handlers touch only connected, callback and reply; every other field is used on the calling
// thread alone.
struct IPCClient::State
{
    std::unique_ptr<Xpc::Connection> connection;
    // Set true as soon as a connection object exists, before any contact with the service; the
    // event handler clears it on errors other than interruption and imminent termination.
    std::atomic<bool> connected{false};
    std::future<IPCErrorCode> pending; // valid() while a request is outstanding
    // Replaced by every Connect and SendWithReply; each reply handler holds its own copy, so an
    // older request's promise can still be fulfilled after replacement.
    std::shared_ptr<std::promise<IPCErrorCode>> promise;
    std::string reply; // written by the reply handler before it fulfils the promise
    // In milliseconds; zero or a negative value makes WaitForReply block until the layer answers.
    int32_t timeout = 0;
    bool privileged = false;
    MessageCallback callback;
};

namespace
{
Xpc::Dictionary MakeMessage(const std::string& source, const std::string& message)
{
    Xpc::Dictionary dictionary;
    dictionary.SetString("source", source);
    dictionary.SetData("message", message);
    return dictionary;
}
} // namespace

// Every field is set before the optional connect so that Connect's handler sees the callback and
// the flags honour privileged. No future is taken from the first promise, so pending stays invalid
// until the first SendWithReply.
IPCClient::IPCClient(const std::string& source_, const std::string& serviceName_, MessageCallback callback,
                     int32_t timeoutMs, bool privileged, bool connectNow)
    : IMessageClient(source_, serviceName_), state(std::make_shared<State>())
{
    state->callback = std::move(callback);
    state->timeout = timeoutMs;
    state->privileged = privileged;
    state->promise = std::make_shared<std::promise<IPCErrorCode>>();
    if (connectNow)
    {
        bool newConnection = false;
        // The result is dropped; Connect returns success once the connection object exists.
        ConnectIfNeeded(newConnection);
    }
}

IPCClient::~IPCClient()
{
    // Disconnect waits for any outstanding reply to be answered, so destruction can block on the
    // messaging layer.
    Disconnect();
}

bool IPCClient::IsConnected() const
{
    return state->connected;
}

// Disconnect drains the previous request, and resetting pending makes WaitForReply answer code 5
// instead of waiting on an abandoned future.
IPCErrorCode IPCClient::Connect()
{
    Disconnect();
    state->promise = std::make_shared<std::promise<IPCErrorCode>>();
    state->pending = std::future<IPCErrorCode>();

    state->connection = std::make_unique<Xpc::Connection>("com.Korvane." + serviceName,
                                                          state->privileged ? Xpc::ConnectionPrivileged : 0);
    // Marked connected before Resume; a later clear by the handler makes the next ConnectIfNeeded
    // rebuild the connection.
    state->connected = true;
    // The handler keeps only a weak hold: the state owns the connection, which owns the handler.
    std::weak_ptr<State> weak = state;
    Xpc::Connection* connection = state->connection.get();
    connection->SetEventHandler([weak, connection](const Xpc::Object& event) {
        std::shared_ptr<State> s = weak.lock();
        if (!s)
            return;
        if (event.IsError())
        {
            switch (event.Error())
            {
            case Xpc::ErrorKind::ConnectionInterrupted:
                break; // the next message reconnects
            case Xpc::ErrorKind::TerminationImminent:
                connection->Cancel();
                break;
            default:
                // Any other error, such as an invalidated connection, makes the client
                // unconnected, so the next send with connectFirst builds a new connection.
                s->connected = false;
                break;
            }
            return;
        }
        // Messages the service sends outside a reply go to the callback; those without a "message"
        // entry, or arriving when no callback is set, are dropped.
        const std::string* text = event.GetDictionary().GetData("message");
        if (s->callback && text != nullptr)
            s->callback(*text);
    });
    connection->Resume();
    return IPCErrorCode::Success();
}

void IPCClient::Disconnect()
{
    if (!state->connection)
        return;
    if (state->connected)
    {
        state->connection->Cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (state->pending.valid())
    {
        // Cancellation answers the outstanding request (code 2); a request on a connection
        // already found invalid has been answered too.
        state->connection->Cancel();
        // get() blocks until the reply handler fulfils the promise, discards the result and leaves
        // pending invalid.
        state->pending.get();
    }
    // Waits at most about 100 ms (10 rounds of 10 ms) for the event handler to clear connected;
    // the flag is forced false afterwards either way.
    for (int i = 0; i < 10 && state->connected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A handler that is still running holds only a weak reference to the state, so it finds
    // nothing to update once the state is gone.
    state->connection.reset();
    state->connected = false;
}

// Only the flag is consulted, so a connection the handler marked lost is rebuilt while an
// interrupted one is reused.
IPCErrorCode IPCClient::ConnectIfNeeded(bool& newConnection)
{
    if (state->connected)
    {
        newConnection = false;
        return IPCErrorCode::Success();
    }
    newConnection = true;
    return Connect();
}

// Unlike ConnectIfNeeded, this always tears down and rebuilds, draining any outstanding request
// first.
IPCErrorCode IPCClient::Reconnect()
{
    return Connect();
}

// The pending check comes first, so a refused send never triggers a reconnect that would drain the
// outstanding request.
IPCErrorCode IPCClient::PrepareSend(bool connectFirst)
{
    if (state->pending.valid())
        return RequestPending;
    if (connectFirst)
    {
        bool newConnection = false;
        ConnectIfNeeded(newConnection);
    }
    // Without connectFirst a send still goes out on a connection object the handler has marked
    // lost; only a client that never connected, or was disconnected, gets code 2.
    if (!state->connection)
        return ConnectionLost;
    return IPCErrorCode::Success();
}

IPCErrorCode IPCClient::Send(const std::string& message, bool connectFirst)
{
    const IPCErrorCode prepared = PrepareSend(connectFirst);
    if (!prepared.IsSuccess())
        return prepared;
    // Send leaves pending untouched, so after Send alone WaitForReply returns code 5.
    state->connection->Send(MakeMessage(source, message));
    return IPCErrorCode::Success();
}

IPCErrorCode IPCClient::SendWithReply(const std::string& message, bool connectFirst)
{
    const IPCErrorCode prepared = PrepareSend(connectFirst);
    if (!prepared.IsSuccess())
        return prepared;
    // The reply handler captures this promise directly, so it is fulfilled even if the client is
    // destroyed meanwhile, which lets Disconnect's get() complete.
    auto promise = std::make_shared<std::promise<IPCErrorCode>>();
    state->promise = promise;
    state->pending = promise->get_future();
    // Cleared so text from the previous request cannot be returned for this one.
    state->reply.clear();
    std::weak_ptr<State> weak = state;
    state->connection->SendWithReply(MakeMessage(source, message), [weak, promise](const Xpc::Object& answer) {
        if (answer.IsError())
        {
            // An invalid or interrupted connection maps to code 2 and any other error to code 1;
            // on either path reply stays empty.
            const bool lost = answer.Error() == Xpc::ErrorKind::ConnectionInvalid ||
                              answer.Error() == Xpc::ErrorKind::ConnectionInterrupted;
            promise->set_value(lost ? IPCErrorCode(2) : IPCErrorCode(1));
            return;
        }
        const std::string* text = answer.GetDictionary().GetData("message");
        // The text is written before set_value, so the caller's read of reply after get() sees all
        // of it; a reply without "message" yields empty text.
        if (std::shared_ptr<State> s = weak.lock())
            s->reply = text != nullptr ? *text : std::string();
        promise->set_value(IPCErrorCode::Success());
    });
    return IPCErrorCode::Success();
}

IPCErrorCode IPCClient::WaitForReply(std::string& reply)
{
    if (!state->pending.valid())
    {
        reply.clear();
        return NothingPending;
    }
    // With a timeout of 30 the wait lasts at most 30 ms; if the future is still not ready, the
    // connection is cancelled and get() then blocks until the layer answers.
    if (state->timeout > 0 &&
        state->pending.wait_for(std::chrono::milliseconds(state->timeout)) != std::future_status::ready)
    {
        // Cancelling makes the layer answer the request with "connection invalid" (code 2).
        state->connection->Cancel();
        // The reply text is not copied on this path, so the caller's string keeps whatever it held
        // before.
        return state->pending.get();
    }
    // get() invalidates pending, so the next send is accepted and a second WaitForReply returns
    // code 5.
    IPCErrorCode result = state->pending.get();
    reply = state->reply;
    return result;
}
} // namespace IPC
} // namespace Korvane
