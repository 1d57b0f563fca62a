#pragma once
// A client that sends texts to a named service and waits for its replies, one request at a time.
// All operations are for one calling thread; replies arrive on the messaging layer's thread.
#include "IPCErrorCode.h"

#include <string>
#include <utility>

namespace Korvane
{
namespace IPC
{
class IMessageClient
{
public:
    IMessageClient(std::string source_, std::string serviceName_)
        : source(std::move(source_)), serviceName(std::move(serviceName_))
    {
    }
    virtual ~IMessageClient() = default;

    // The sender name put into every message.
    virtual void SetSource(const std::string& newSource) { source = newSource; }

    // Sends without expecting a reply. Code 4 when a reply is still pending (nothing sent).
    virtual IPCErrorCode Send(const std::string& message, bool connectFirst) = 0;
    // Sends and leaves the reply pending for WaitForReply. Code 4 when a reply is still pending.
    virtual IPCErrorCode SendWithReply(const std::string& message, bool connectFirst) = 0;
    // Waits for the pending reply: code 0 with the reply text, 2 when the connection failed or
    // the wait timed out, 1 for another error, 5 (empty reply) when nothing is pending.
    virtual IPCErrorCode WaitForReply(std::string& reply) = 0;
    // Connects unless connected; newConnection tells whether a connection was made.
    virtual IPCErrorCode ConnectIfNeeded(bool& newConnection) = 0;
    virtual IPCErrorCode Reconnect() = 0;

    // Sends with a reply (connecting first when needed) and waits for it.
    IPCErrorCode Request(const std::string& message, std::string& reply)
    {
        IPCErrorCode result = SendWithReply(message, true);
        if (!result.IsSuccess())
            return result;
        return WaitForReply(reply);
    }

    const std::string& Source() const { return source; }
    const std::string& ServiceName() const { return serviceName; }

protected:
    std::string source;
    std::string serviceName;
};
} // namespace IPC
} // namespace Korvane
