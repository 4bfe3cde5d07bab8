// The records that every JSON document of the program is decoded into, and the one decoder.
//
// Decoding rules, the same for every document:
//  - one leading UTF-8 byte order mark is skipped;
//  - the rest must be one well-formed JSON value with only white space around it (a byte order
//    mark is not white space); otherwise nothing is decoded and the record stays empty;
//  - an object member fills the field whose key matches exactly, else the field whose key matches
//    without regard to ASCII letter case; when several members match one field, the last wins;
//  - members matching no field are skipped; null leaves the field as it was (empty in a fresh
//    record), and a null list element becomes an empty text or empty record in its place;
//  - a value of the wrong JSON type leaves its target empty (a wrong-typed list element becomes an
//    empty text or empty record in its place) and decoding goes on;
//  - a list receives exactly the elements of its JSON array, in order; "size" takes only a
//    non-negative integer;
//  - string escapes (\u and surrogate pairs included) are decoded into UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace morvane {

// The largest document the program reads, from a file or as an answer: 64 MiB.
inline constexpr std::uint64_t kMaxDocumentBytes = 64ull << 20;

// "morvane_conf.json"
struct Config {
    std::string ClientType;            // "client_type"
    std::vector<std::string> ModList;  // "mod_lists"
};

// One mod list document.
struct ModList {
    std::vector<std::string> Both;    // "both"
    std::vector<std::string> Client;  // "client"
    std::vector<std::string> Server;  // "server"
    std::string Version;              // "version"
    std::string Loader;               // "loader"
};

// A file's checksums as the catalogue lists them; empty when unknown.
struct FileHashes {
    std::string Sha512;  // "sha512", lower-case hex
    std::string Sha1;    // "sha1", lower-case hex
};

// One file of a catalogue version.
struct FileData {
    std::string Url;                    // "url"
    std::string Filename;               // "filename"
    FileHashes Hashes;                  // "hashes"
    std::optional<std::uint64_t> Size;  // "size"; a non-negative integer, else unknown
};

// One dependency of a catalogue version.
struct DependencyData {
    std::string VersionId;  // "version_id"
    std::string ProjectId;  // "project_id"
    std::string Filename;   // "file_name"
    std::string Type;       // "dependency_type"
};

// One version of a project, as the catalogue returns it.
struct ModData {
    std::string Name;                          // "name"
    std::string ID;                            // "project_id"
    std::vector<FileData> Files;               // "files"
    std::vector<std::string> Versions;         // "game_versions"
    std::vector<std::string> Loaders;          // "loaders"
    std::vector<DependencyData> Dependencies;  // "dependencies"
    std::string Environment;                   // "environment": where it runs, e.g. "client_only"
};

// Members of a configuration or mod list document that no field takes (its top-level object's
// members only): the keys of the first kUnknownShown of them, each key once and cut to
// kUnknownKeyBytes (then "..."), and how many more such members the document holds. What it
// costs is bounded whatever the document holds.
struct UnknownMembers {
    std::vector<std::string> shown;
    std::uint64_t more = 0;
};

inline constexpr std::size_t kUnknownShown = 20;
inline constexpr std::size_t kUnknownKeyBytes = 64;

// A decoded record beside the problem met while decoding it, if any. Unlike a Result, the record
// is always usable: on a problem it holds whatever could be made of the document (an empty or a
// partly filled record), and callers that go on with it warn about the problem.
template <typename T>
struct Decoded {
    T value{};
    std::optional<platform::Error> problem;
    // The document was one JSON value and decoded within its bound (wrong-typed values may have
    // been left empty): what it holds is what the record holds.
    bool read = false;
    // Empty unless `read`.
    UnknownMembers unknown;
};

// Decodes a whole document into a fresh record of type T (Config, ModList or
// std::vector<ModData>). The problem tells why nothing or not everything could be decoded: a
// document that is not well-formed JSON gives an empty record and a problem beginning "not a JSON
// document: " (for a document in UTF-16, saying so and to save it as UTF-8; for a syntax error
// at a backslash in a text, saying how JSON writes one); wrong-typed values give the record
// decoded around them and a problem naming the first one. Never throws.
template <typename T>
Decoded<T> decode(std::string_view document);

// How an answer from the network is decoded: what it may cost and what is kept.
struct DecodeOptions {
    // Of a catalogue answer (std::vector<ModData>) only what the program reads is kept: the
    // newest (first) version's name, project id, first file, dependencies and environment, and of
    // the other versions the name and the first file's name. Everything else is read (and checked,
    // so errors are the same as decode's) but not kept.
    bool only_what_is_read = false;
    // Beyond this many bytes of decoded records (elements and texts; 0: no bound) decoding
    // stops: nothing is decoded, and the problem says so.
    std::uint64_t max_cost = 0;
    // Told of the cost so far at every 64 KiB it grows by (and at the end); false stops
    // decoding as above ("no room in memory to decode the answer"). May be empty.
    std::function<bool(std::uint64_t)> charge;
};

// As decode, with `options`.
template <typename T>
Decoded<T> decode_answer(std::string_view document, const DecodeOptions& options);

}  // namespace morvane
