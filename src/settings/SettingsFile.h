#ifndef SKYRELAY_SETTINGS_SETTINGSFILE_H
#define SKYRELAY_SETTINGS_SETTINGSFILE_H

#include <boost/property_tree/ptree.hpp>
#include <filesystem>

// Reading and writing of the two settings files (config.xml, preferences.xml): XML, UTF-8, no
// indentation. They may hold passwords and tokens, so a write goes to a new file of mode 0600 in
// the same folder, is flushed to disk and then renamed over the old one: a reader never sees half a
// file, and a failed write leaves the old file as it was.

// Throws boost::property_tree::xml_parser_error when the file cannot be read, is not XML, or holds
// anything but comments beside its one root element, which must be named root. Blanks and line
// breaks between elements are dropped; the values keep theirs. own_file: the file is opened without
// following a link and must be a regular file of this user with one link that others may not write
// (a file of the connector's own folders, which nobody else may plant); else it is not read.
void ReadSettingsFile(const std::filesystem::path& path, const char* root,
                      boost::property_tree::ptree& tree, bool own_file = false);

// Throws boost::property_tree::xml_parser_error when the file cannot be written.
void WriteSettingsFile(const std::filesystem::path& path, const boost::property_tree::ptree& tree);

#endif  // SKYRELAY_SETTINGS_SETTINGSFILE_H
