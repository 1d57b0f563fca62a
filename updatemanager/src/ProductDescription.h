#pragma once
// Reading one server description object into a product record.
#include "ProductInfo.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Korvane
{
namespace UpdateManager
{
// False when the object belongs to another product (record unchanged); true when updated.
// Raises (boost::property_tree errors, std errors) for the malformed cases.
bool ReadProductDescription(ProductInfo& info, const boost::property_tree::ptree& description);
// Writes the release-notes page <resources folder>temp/<type>_<sku>.html; returns its
// percent-encoded "file://" address, or "" when the text is empty, the folder's parent is
// missing, the file cannot be opened, or type or SKU is empty, "." or ".." or holds a path
// separator. Raises std::range_error for invalid UTF-8 and boost::filesystem::filesystem_error
// when the "temp" folder cannot be created.
std::string WriteReleaseNotes(const std::string& type, const std::string& sku, const std::string& text);
} // namespace UpdateManager
} // namespace Korvane
