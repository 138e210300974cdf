// The shipped plugins as the program carries them: read-only directory trees generated at build time
// (tools/bundled_plugin_gen.cpp, from src/plugins/bundled/ and the fonts the build makes), constant data
// with no start-up work and no lock, safe from any thread.
//
// A directory is its path relative to the plugin's root (empty for the root) and its entries in ascending
// byte order of their paths; an entry is a directory or a file, and a file's path is relative to the
// plugin's root too ("assets/eb-garamond-latin-700.woff2").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qm::plugins {

struct EmbeddedDir;

struct EmbeddedEntry {
  std::string_view path;
  const EmbeddedDir* dir = nullptr;         // set for a directory entry
  std::span<const std::uint8_t> contents;  // a file entry's bytes
};

struct EmbeddedDir {
  std::string_view path;
  std::span<const EmbeddedEntry> entries;
};

struct EmbeddedPlugin {
  std::string_view id;
  const EmbeddedDir* tree;
};

// The shipped plugins in the order they are written: dictionary, editorial-themes, rss-reader,
// sentence-reader, tts, jumper. Defined by the generated source.
std::span<const EmbeddedPlugin> embedded_bundled_plugins();

// Whether `id` names one of the shipped plugins.
bool is_shipped_plugin_id(std::string_view id);

}  // namespace qm::plugins
