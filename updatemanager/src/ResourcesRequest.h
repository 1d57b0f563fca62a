#pragma once
// The request for product descriptions to the resources server.
#include "HttpTransfer.h"

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <string>
#include <vector>

namespace stlutils
{
// Elements joined by separator; raises std::invalid_argument when end is before begin.
template <class It>
std::string join(It begin, It end, const std::string& separator);
} // namespace stlutils

namespace Korvane
{
namespace UpdateManager
{
// server + "/api/resources/" + type + "/" + skus joined by ";" + "/" + platform + "/" + release.
std::string BuildResourcesUrl(const std::string& server, const std::string& type, const std::vector<std::string>& skus,
                              const std::string& platform, const std::string& release);
// Runs the request on the calling thread and parses the JSON body into tree; false (logged) on
// any failure, tree then unchanged. Never throws. Documents nested deeper than 256 arrays or
// objects are refused as invalid JSON. The caller reads transfer.GetState() to tell a
// connection failure.
bool GetResources(HttpTransfer& transfer, const std::string& url, boost::property_tree::ptree& tree,
                  const std::map<std::string, std::string>& headers);
// "Received:\n" + text in category "web" at level debug.
void LogReceived(const std::string& text);

// The affinity header field name, assembled at run time from scrambled data.
std::string AffinityHeaderName();
} // namespace UpdateManager
} // namespace Korvane

#include "ResourcesRequest.inl"
