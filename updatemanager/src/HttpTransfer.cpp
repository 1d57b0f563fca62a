/*
 * Runs one HTTP or HTTPS GET at a time over a Poco session that stays open and is reused while the
 * scheme, host and port stay the same. Request sends the request, with a Range header when a
 * resume offset is set. It then reads the headers and sets the status, ok flag, lengths and file
 * extension. The caller next loops CanRead and ReadChunk to copy the body into a stream. Progress,
 * current size and total size are atomics read from other threads, and each Request first resets
 * the per-exchange state.
 */
#include "HttpTransfer.h"

#include "CLog.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <limits>
#include <sstream>
#include <vector>

namespace Korvane
{
namespace UpdateManager
{
namespace
{
const char* const Category = "web";
// Ten seconds, applied to connect, send and receive on every session.
const Poco::Timespan SessionTimeout(10, 0);
// A rejected response's body is kept for the log up to this size; the rest is dropped
// with the connection so that an endless error body cannot exhaust memory.
const size_t MaxLoggedBody = 64 * 1024;

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && Poco::icompare(text.substr(0, prefix.size()), prefix) == 0;
}

// ".ext" of a file name, empty for none, "." or "..".
std::string ExtensionOf(const std::string& name)
{
    // Everything from the last dot: "setup.tar.gz" gives ".gz" and "README" gives none; without
    // the first test, ".." would give ".".
    if (name == "." || name == "..")
        return std::string();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ErrorText(const Poco::Exception& e) { return e.displayText(); }

// The status code as the library writes it on the status line. The library keeps the code in
// an enumeration that cannot hold every code a server may send (600 and above), so the value
// must not be read through that enumeration in this file.
int StatusCode(const Poco::Net::HTTPResponse& response)
{
    // The head is written as text and the digits after its first space are read: "HTTP/1.1 206
    // Partial Content" gives 206. No space or no digits gives 0, and the bound stops the value
    // before an int could overflow.
    std::ostringstream head;
    response.write(head);
    const std::string text = head.str();
    const size_t space = text.find(' ');
    int code = 0;
    for (size_t i = space == std::string::npos ? text.size() : space + 1;
         i < text.size() && text[i] >= '0' && text[i] <= '9' && code < 100000; ++i)
        code = code * 10 + (text[i] - '0');
    return code;
}
} // namespace

// The first session has an empty host and port 0. Request always computes a non-zero port, so its
// first call replaces this session with a real one.
HttpTransfer::HttpTransfer()
    : session(std::make_unique<Poco::Net::HTTPClientSession>(std::string(), Poco::UInt16(0)))
{
    session->setTimeout(SessionTimeout, SessionTimeout, SessionTimeout);
}

HttpTransfer::~HttpTransfer() = default;

int64_t HttpTransfer::GetTotalSize() const
{
    // The total is the resume offset plus the response length: resuming at 67232 with 32768 left
    // gives 100000. With no offset, an unknown length (-1) gives -1. A sum that would overflow is
    // clamped to the int64_t limit on the side of the length's sign.
    const int64_t offset = resumeOffset.load();
    const int64_t length = contentLength.load();
    int64_t total = 0;
    if (__builtin_add_overflow(offset, length, &total))
        return length > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return total;
}

void HttpTransfer::CloseSocket()
{
    // The unread body goes with the connection, so the next Request need not close it again. Abort
    // errors are swallowed because this also runs inside catch handlers.
    bodyPending = false;
    try
    {
        session->abort();
    }
    catch (...)
    {
    }
}

void HttpTransfer::UpdateProgress()
{
    const int64_t total = GetTotalSize();
    // currentSize is a position in the output stream, so a resumed file counts its kept prefix:
    // 50000 of 100000 gives 0.5. An unknown or zero total reports 0.
    progress.store(total > 0 ? static_cast<double>(currentSize.load()) / static_cast<double>(total) : 0.0);
}

void HttpTransfer::Request(const std::string& url, const std::map<std::string, std::string>& headers)
{
    // Status, range start and stream position are all reset, so nothing from an earlier exchange
    // is read for this one.
    state = TransferState::Idle;
    progress.store(0.0);
    bytesRead = 0;
    status = 0;
    rangeStart = -1;
    positionStream = nullptr;
    streamPosition = -1;
    // A body left unread on a kept-alive connection would be taken for the next response.
    responseStream = nullptr;
    // Closing the connection here keeps the previous exchange's unread body from being read as
    // this response.
    if (bodyPending)
        CloseSocket();
    try
    {
        bool secure = false;
        std::string workingUrl = url;
        // Only the scheme chooses TLS; a URL with no scheme is sent as plain http.
        if (StartsWithNoCase(url, "https://"))
            secure = true;
        else if (!StartsWithNoCase(url, "http://"))
            workingUrl = "http://" + url;

        const Poco::URI uri(workingUrl);
        std::vector<std::string> segments;
        uri.getPathSegments(segments);
        extension = segments.empty() ? std::string() : ExtensionOf(segments.back());

        const Poco::UInt16 port = uri.getPort() != 0 ? uri.getPort() : Poco::UInt16(secure ? 443 : 80);
        // A new session is built only when the scheme, host or port differ; otherwise the open
        // connection is reused.
        if (sessionSecure != secure || session->getHost() != uri.getHost() || session->getPort() != port)
        {
            if (secure)
                session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), port);
            else
                session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), port);
            sessionSecure = secure;
            session->setTimeout(SessionTimeout, SessionTimeout, SessionTimeout);
            session->setKeepAlive(true);
        }

        std::string path;
        Poco::URI::encode(uri.getPath(), "?#", path);
        if (!uri.getRawQuery().empty())
            path += "?" + uri.getRawQuery();
        // An empty path with no query is sent as "/".
        if (path.empty())
            path = "/";
        std::string target;
        Poco::URI::encode(path, ";,", target);

        CLog::GetInstance()->Log(Category, LOG_INFO, "Request URI: ", target);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
        const std::string& userInfo = uri.getUserInfo();
        // Basic authentication comes from the URL's userinfo. With no ':' all of it is the user
        // name and the password is empty; only the user name is logged.
        if (!userInfo.empty())
        {
            const size_t colon = userInfo.find(':');
            const std::string user = colon == std::string::npos ? userInfo : userInfo.substr(0, colon);
            const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
            CLog::GetInstance()->Log(Category, LOG_DEBUG, "Authenticate with ", user);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }
        for (const auto& field : headers)
            request.set(field.first, field.second);
        const int64_t offset = resumeOffset.load();
        // An open-ended range: offset 67232 sends "bytes=67232-".
        if (offset > 0)
            request.set("Range", "bytes=" + std::to_string(offset) + "-");

        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        responseStream = &session->receiveResponse(response);
        // The body now waits on the connection until it is read to its end or the socket is
        // closed.
        bodyPending = true;
        announcedLength = response.hasContentLength() ? response.getContentLength64() : -1;

        // A stream that has already failed right after the headers is treated like a connection
        // that could not be made.
        if (responseStream->fail() || responseStream->bad())
        {
            responseStream = nullptr;
            ok = false;
            CloseSocket();
            state = TransferState::ConnectionFailed;
            CLog::GetInstance()->Log(Category, LOG_ERROR, "Connection failed.");
            return;
        }

        if (CLog::GetInstance()->IsEnabled(Category, LOG_DEBUG))
        {
            std::ostringstream head;
            response.write(head);
            CLog::GetInstance()->Log(Category, LOG_DEBUG, "Response Header: ", head.str());
        }
        const std::string lengthText = response.get(Poco::Net::HTTPMessage::CONTENT_LENGTH, std::string());
        // Read from the raw header, -1 when absent. A value that is not a number makes parse64
        // throw, and the request then ends as ConnectionFailed.
        contentLength.store(lengthText.empty() ? -1 : Poco::NumberParser::parse64(lengthText));

        status = StatusCode(response);
        if (status == 206)
        {
            // "bytes FIRST-LAST/TOTAL"
            const std::string range = response.get("Content-Range", std::string());
            // "bytes 67232-99999/100000" gives 67232; a header that does not parse leaves -1,
            // which the downloader's range check ignores.
            const size_t space = range.find(' ');
            const size_t dash = range.find('-');
            Poco::Int64 first = 0;
            if (space != std::string::npos && dash != std::string::npos && dash > space &&
                Poco::NumberParser::tryParse64(range.substr(space + 1, dash - space - 1), first))
                rangeStart = first;
        }
        // Only these codes count as success. Any other response is read and logged as a failure
        // below, unless it is a 416 whose range is already complete.
        if (status == 200 || status == 201 || status == 202 || status == 206 || status == 302)
        {
            ok = true;
        }
        else
        {
            ok = false;
            if (status == 416)
            {
                // get without a default throws when the header is missing, and the request ends as
                // ConnectionFailed. The total after '/' minus the offset is what remains: total
                // 100000 at offset 100000 leaves 0, so the file is already whole and the answer is
                // ok with no body.
                const std::string& range = response.get("Content-Range");
                const size_t slash = range.rfind('/');
                if (slash != std::string::npos)
                {
                    Poco::UInt64 total = 0;
                    if (Poco::NumberParser::tryParseUnsigned64(range.substr(slash + 1), total) &&
                        total <= static_cast<Poco::UInt64>(std::numeric_limits<int64_t>::max()))
                    {
                        const int64_t remaining = static_cast<int64_t>(total) - offset;
                        contentLength.store(remaining);
                        ok = remaining == 0;
                    }
                    else
                    {
                        CLog::GetInstance()->Log(Category, LOG_ERROR, "Bad response header: Content-Range: ", range);
                        state = TransferState::RequestFailed;
                    }
                }
            }
            if (!ok)
            {
                std::ostringstream text;
                response.write(text);
                // The error body is appended to the head for the log; past 64 KiB the connection
                // is dropped rather than read further.
                while (CanRead())
                {
                    if (static_cast<size_t>(text.tellp()) >= MaxLoggedBody)
                    {
                        responseStream = nullptr;
                        CloseSocket();
                        break;
                    }
                    ReadChunk(text);
                }
                // ReadChunk remembered the local text stream; forgetting it stops a later stream
                // at the same address from taking over its position.
                positionStream = nullptr;
                state = TransferState::RequestFailed;
                CLog::GetInstance()->Log(Category, LOG_ERROR, "Request ", target, " failed,\n  response:\n", text.str());
            }
        }

        if (response.has("Content-Disposition"))
        {
            std::vector<std::string> pieces;
            // For example, attachment; filename="setup.exe" gives ".exe". Only the first filename=
            // piece is read, and without one the URL's extension stays.
            boost::split(pieces, response.get("Content-Disposition"), boost::is_any_of("; "));
            for (const auto& piece : pieces)
            {
                if (piece.compare(0, 9, "filename=") != 0)
                    continue;
                std::string name = piece.substr(9);
                boost::trim_if(name, boost::is_any_of("\""));
                const size_t dot = name.rfind('.');
                // Only an extension is ever taken from the server's name, never a path part.
                if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos)
                    extension = name.substr(dot);
                break;
            }
        }

        // Progress is recomputed now that the headers give the new total.
        UpdateProgress();
    }
    catch (const Poco::Exception& e)
    {
        // Any exception while connecting, sending or parsing the headers ends the exchange the
        // same way: no stream, not ok, socket closed, ConnectionFailed.
        CLog::GetInstance()->Log(Category, LOG_ERROR, "Error connecting to ", url, ": ", ErrorText(e));
        responseStream = nullptr;
        ok = false;
        CloseSocket();
        state = TransferState::ConnectionFailed;
    }
    catch (const std::exception& e)
    {
        CLog::GetInstance()->Log(Category, LOG_ERROR, "Error connecting to ", url, ": ", e.what());
        responseStream = nullptr;
        ok = false;
        CloseSocket();
        state = TransferState::ConnectionFailed;
    }
    catch (...)
    {
        CLog::GetInstance()->Log(Category, LOG_ERROR, "Error connecting to ", url, ": ", "unknown exception");
        responseStream = nullptr;
        ok = false;
        CloseSocket();
        state = TransferState::ConnectionFailed;
    }
}

bool HttpTransfer::CanRead()
{
    if (responseStream == nullptr)
        return false;
    const int64_t length = contentLength.load();
    // A stream that ends before the announced length is a cut connection, not a complete body.
    const bool truncated = responseStream->eof() && length >= 0 && bytesRead < length;
    // The body is complete at the end of the stream or once contentLength bytes are read; with
    // 32768 announced, the call after the read that reaches 32768 ends here as Complete. The
    // connection stays reusable only when the body was read to its end or to the announced length.
    if (!truncated && (responseStream->eof() || bytesRead >= length))
    {
        if (responseStream->eof() || bytesRead == announcedLength)
            bodyPending = false;
        state = TransferState::Complete;
        responseStream = nullptr;
        return false;
    }
    // A cut or failed stream closes the socket. The state is Interrupted while less than the total
    // has been written, and RequestFailed otherwise.
    if (truncated || responseStream->fail() || responseStream->bad())
    {
        responseStream = nullptr;
        CloseSocket();
        state = currentSize.load() < GetTotalSize() ? TransferState::Interrupted : TransferState::RequestFailed;
        return false;
    }
    return true;
}

int64_t HttpTransfer::ReadChunk(std::ostream& out)
{
    if (responseStream == nullptr)
        return 0;
    int64_t n = 0;
    try
    {
        // Reads at most ChunkSize bytes; gcount gives how many arrived, and 0 means the stream
        // ended or failed.
        responseStream->read(buffer, static_cast<std::streamsize>(ChunkSize));
        n = static_cast<int64_t>(responseStream->gcount());
        if (n > 0)
        {
            // Only this object writes to out during an exchange: its position after the chunk
            // is the position found at the first chunk plus what has been written since.
            const bool known = positionStream == &out && streamPosition >= 0;
            out.write(buffer, static_cast<std::streamsize>(n));
            if (out.fail() || out.bad())
                streamPosition = -1;
            else if (known)
                streamPosition += n;
            else
                streamPosition = static_cast<int64_t>(out.tellp());
            positionStream = &out;
            currentSize.store(streamPosition);
            UpdateProgress();
            bytesRead += n;
        }
        // A bad stream drops the connection, and CanRead then reports the failure.
        if (responseStream->bad())
            CloseSocket();
    }
    catch (...)
    {
        // Marking the stream bad makes the next CanRead end the exchange as cut or failed.
        responseStream->setstate(std::ios::badbit);
        CloseSocket();
    }
    return n;
}
} // namespace UpdateManager
} // namespace Korvane
