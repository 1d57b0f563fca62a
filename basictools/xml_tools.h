#pragma once
// XML and property-list reading on rapidxml.
#include <memory>
#include <string>
#include <vector>

#include <rapidxml/rapidxml.hpp>

namespace Korvane
{
// Reads the file line by line (line breaks dropped) into buffer and parses it in place.
// False when the file cannot be opened or is empty; raises CException on malformed XML
// with the located message "Failed to parse file: ...".
bool ParseXmlFile(const std::string& path, rapidxml::xml_document<char>& document, std::vector<char>& buffer);

// A property list read from disk. Never raises: any failure leaves the dictionary null.
class PlistFile
{
public:
    explicit PlistFile(const std::string& path);
    PlistFile(const PlistFile&) = delete;
    PlistFile& operator=(const PlistFile&) = delete;

    // The top-level <dict> of <plist>, or null.
    rapidxml::xml_node<char>* Dictionary() const { return dictionary; }
    // The node following the first <key> whose text equals key, or null.
    rapidxml::xml_node<char>* FindValue(const std::string& key) const;
    // Text of the value when it is a <string> element, otherwise defaultValue.
    std::string GetString(const std::string& key, const std::string& defaultValue) const;

private:
    std::vector<char> buffer;
    std::unique_ptr<rapidxml::xml_document<char>> document;
    rapidxml::xml_node<char>* dictionary = nullptr;
};

// "CFBundleVersion" (else "CFBundleShortVersionString") normalised to three or four
// decimal numbers; empty when there is no usable version.
std::string BundleVersion(const PlistFile& plist);

// Maximal runs of characters that are not in separators.
std::vector<std::string> SplitTokens(const std::string& text, const std::string& separators);
} // namespace Korvane
