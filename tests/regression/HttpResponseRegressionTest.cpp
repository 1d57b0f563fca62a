// Response headers that once broke the transfer.
#include "FuzzSupport.h"
#include "HttpTransfer.h"
#include "ReplayInputs.h"

using namespace Korvane::UpdateManager;

TEST(HttpResponseRegression, StoredFuzzInputs)
{
    Regression::ReplayAll("http_response");
}

// Status codes the HTTP library's enumeration cannot hold (600 and above) were read through it:
// undefined behaviour. They are rejected like any other unknown status.
TEST(HttpResponseRegression, StatusCodesOutsideTheLibraryEnumerationAreRejected)
{
    struct Case
    {
        int code;
        const char* reason;
    };
    for (const Case& c : {Case{600, "Odd"}, Case{799, "Odd"}, Case{999, "Odd"}, Case{512, "Odd"}, Case{299, "Odd"}})
    {
        SCOPED_TRACE(c.code);
        Fuzz::ReplayServer& server = Fuzz::SharedServer();
        server.SetReply("HTTP/1.1 " + std::to_string(c.code) + " " + c.reason + "\r\nContent-Length: 4\r\n\r\nbody");
        HttpTransfer transfer;
        transfer.Request("http://127.0.0.1:" + std::to_string(server.Port()) + "/files/a.zip", {});
        EXPECT_FALSE(transfer.IsOk());
        EXPECT_EQ(transfer.GetStatus(), c.code);
        EXPECT_EQ(transfer.GetState(), TransferState::RequestFailed);
    }
}
