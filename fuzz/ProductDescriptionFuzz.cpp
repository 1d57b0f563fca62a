// The product description reader behind the resources request: the input is the JSON body of
// the server's answer, read through the request's own JSON guard and handed, object by object,
// to the reader the way the product-list refresh does.
#include "FuzzSupport.h"
#include "ProductDescription.h"
#include "ResourcesRequest.h"

#include <cstdint>
#include <string>

using namespace Korvane::UpdateManager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::ReplayServer& server = Fuzz::SharedServer();
    const std::string body(reinterpret_cast<const char*>(data), size);
    server.SetReply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

    boost::property_tree::ptree answer;
    {
        HttpTransfer transfer;
        const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/api/resources/soft/A/mac/latest";
        if (!GetResources(transfer, url, answer, {}))
            return 0;
    }
    const boost::property_tree::ptree resources = answer.get_child("resources", boost::property_tree::ptree());
    for (const auto& child : resources)
    {
        ProductDefinition definition;
        definition.sku = child.second.get<std::string>("product_sku", "A");
        definition.type = "soft";
        ProductInfo info(definition);
        try
        {
            ReadProductDescription(info, child.second);
        }
        catch (const std::exception&)
        {
            // Documented for malformed descriptions; the refresh skips them.
        }
    }
    return 0;
}
