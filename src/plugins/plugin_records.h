// The records of the plugin manager as the page sees them: `PluginEntry` (an installed or shipped
// plugin: its id, its "manifest.json" text as stored, whether it ships with the program), `StagedPlugin`
// (a staged candidate: its token, the plugin id and the manifest text) and `PluginFile` (one file of a
// payload the page sends to be staged, in object or three-element array form). Manifests travel as texts,
// never as embedded JSON. Plain values; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"

namespace qm::plugins {

struct PluginEntry {
  std::string id;
  std::string manifest;
  bool builtin = false;
  friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginEntry>) {
  using namespace qm::json;
  return record<PluginEntry>("PluginEntry", Unknown::refuse,
                             member("id", &PluginEntry::id),
                             member("manifest", &PluginEntry::manifest),
                             member("builtin", &PluginEntry::builtin));
}

struct StagedPlugin {
  std::string token;
  std::string id;
  std::string manifest;
  friend bool operator==(const StagedPlugin&, const StagedPlugin&) = default;
};

constexpr auto describe_record(json::RecordTag<StagedPlugin>) {
  using namespace qm::json;
  return record<StagedPlugin>("StagedPlugin", Unknown::refuse,
                              member("token", &StagedPlugin::token),
                              member("id", &StagedPlugin::id),
                              member("manifest", &StagedPlugin::manifest));
}

// The path and the encoding are passed on unchanged; staging judges them.
struct PluginFile {
  std::string path;
  std::string content;
  std::optional<std::string> encoding;  // exactly "base64": content is Base64; otherwise text
  friend bool operator==(const PluginFile&, const PluginFile&) = default;
};

constexpr auto describe_record(json::RecordTag<PluginFile>) {
  using namespace qm::json;
  return record<PluginFile>("PluginFile", Unknown::ignore,
                            member("path", &PluginFile::path),
                            member("content", &PluginFile::content),
                            member("encoding", &PluginFile::encoding));
}

}  // namespace qm::plugins
