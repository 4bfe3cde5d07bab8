// Decodes JSON documents into the records of records.hpp.
//
// nlohmann's SAX parser reads the document in one pass without recursion; the handler below
// writes each value straight into its field. It keeps a stack of the records and lists being
// filled (at most five deep, bounded by the records themselves, never by the input); a value
// that goes nowhere (an unknown member, a wrong-typed one) is skipped by counting its depth, so
// no input can make the handler recurse or build anything for content it does not keep.
#include "core/records.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace morvane {
namespace {

using Json = nlohmann::json;

// The place one JSON value is decoded into.
using Target =
    std::variant<std::string*, std::optional<std::uint64_t>*, std::vector<std::string>*, Config*,
                 ModList*, FileHashes*, FileData*, DependencyData*, ModData*,
                 std::vector<FileData>*, std::vector<DependencyData>*, std::vector<ModData>*>;

template <typename P>
inline constexpr bool is_record = std::is_same_v<P, Config*> || std::is_same_v<P, ModList*> ||
                                  std::is_same_v<P, FileHashes*> || std::is_same_v<P, FileData*> ||
                                  std::is_same_v<P, DependencyData*> || std::is_same_v<P, ModData*>;

template <typename P>
inline constexpr bool is_list =
    std::is_same_v<P, std::vector<std::string>*> || std::is_same_v<P, std::vector<FileData>*> ||
    std::is_same_v<P, std::vector<DependencyData>*> || std::is_same_v<P, std::vector<ModData>*>;

// One field of a record: its JSON key and where its value goes.
struct Field {
    std::string_view key;
    Target target;
};

// The field a member with `key` fills: the one whose key is exactly `key`, else the one whose key
// equals `key` without regard to ASCII letter case; nullopt when none does.
template <std::size_t N>
std::optional<Field> match(const std::array<Field, N>& fields, std::string_view key) {
    for (const Field& field : fields) {
        if (field.key == key) {
            return field;
        }
    }
    for (const Field& field : fields) {
        if (platform::text::equal_ignoring_case(field.key, key)) {
            return field;
        }
    }
    return std::nullopt;
}

std::optional<Field> field_of(Config& r, std::string_view key) {
    return match(std::array{Field{"client_type", &r.ClientType}, Field{"mod_lists", &r.ModList}},
                 key);
}

std::optional<Field> field_of(ModList& r, std::string_view key) {
    return match(
        std::array{Field{"both", &r.Both}, Field{"client", &r.Client}, Field{"server", &r.Server},
                   Field{"version", &r.Version}, Field{"loader", &r.Loader}},
        key);
}

std::optional<Field> field_of(FileHashes& r, std::string_view key) {
    return match(std::array{Field{"sha512", &r.Sha512}, Field{"sha1", &r.Sha1}}, key);
}

std::optional<Field> field_of(FileData& r, std::string_view key) {
    return match(std::array{Field{"url", &r.Url}, Field{"filename", &r.Filename},
                            Field{"hashes", &r.Hashes}, Field{"size", &r.Size}},
                 key);
}

std::optional<Field> field_of(DependencyData& r, std::string_view key) {
    return match(std::array{Field{"version_id", &r.VersionId}, Field{"project_id", &r.ProjectId},
                            Field{"file_name", &r.Filename}, Field{"dependency_type", &r.Type}},
                 key);
}

std::optional<Field> field_of(ModData& r, std::string_view key) {
    return match(
        std::array{Field{"name", &r.Name}, Field{"project_id", &r.ID}, Field{"files", &r.Files},
                   Field{"game_versions", &r.Versions}, Field{"loaders", &r.Loaders},
                   Field{"dependencies", &r.Dependencies}, Field{"environment", &r.Environment}},
        key);
}

// What a target takes, for error texts.
const char* kind_taken(const Target& target) {
    return std::visit(
        [](auto* p) -> const char* {
            using P = decltype(p);
            if constexpr (std::is_same_v<P, std::string*>) {
                return "a text";
            } else if constexpr (std::is_same_v<P, std::optional<std::uint64_t>*>) {
                return "a non-negative integer";
            } else if constexpr (is_list<P>) {
                return "an array";
            } else {
                return "an object";
            }
        },
        target);
}

// Makes a target empty: an empty text, list or record, or an unknown size.
void clear(const Target& target) {
    std::visit([](auto* p) { *p = std::remove_pointer_t<decltype(p)>{}; }, target);
}

// Skips the "[json.exception.parse_error.101] " prefix of nlohmann's messages.
std::string describe_syntax_error(const std::string& what) {
    const std::size_t end = what.find("] ");
    if (what.rfind("[json.exception.", 0) == 0 && end != std::string::npos) {
        return what.substr(end + 2);
    }
    return what;
}

// What of a value is kept. Every value is read and checked the same way; `none` only keeps
// nothing of it (its elements go to a scratch record, its texts nowhere).
enum class Keep {
    all,
    none,
    versions,         // a catalogue answer: the first version is `newest`, the others `older`
    newest,           // name, project id, the first file, the dependencies and the environment
    older,            // the name and the first file's name
    first_file,       // a list of files: the first is kept whole
    first_file_name,  // a list of files: the first one's name
    file_name,        // a file: its name
};

Keep keep_element(Keep list, std::size_t index) {
    switch (list) {
        case Keep::all:
            return Keep::all;
        case Keep::versions:
            return index == 0 ? Keep::newest : Keep::older;
        case Keep::first_file:
            return index == 0 ? Keep::all : Keep::none;
        case Keep::first_file_name:
            return index == 0 ? Keep::file_name : Keep::none;
        default:
            return Keep::none;
    }
}

Keep keep_member(Keep record, std::string_view field) {
    switch (record) {
        case Keep::all:
            return Keep::all;
        case Keep::newest:
            if (field == "game_versions" || field == "loaders") {
                return Keep::none;
            }
            return field == "files" ? Keep::first_file : Keep::all;
        case Keep::older:
            if (field == "name") {
                return Keep::all;
            }
            return field == "files" ? Keep::first_file_name : Keep::none;
        case Keep::file_name:
            return field == "filename" ? Keep::all : Keep::none;
        default:
            return Keep::none;
    }
}

// A record or list being filled.
struct Frame {
    Target container;
    bool list = false;
    std::string_view member;   // in a record: the key of the field being filled
    std::size_t elements = 0;  // in a list: how many elements it has received so far
    Keep keep = Keep::all;
};

// Why decoding stopped before the end of the document.
enum class Stop { no, cost, room };

// The SAX handler: writes each value of the document into the target it belongs to.
class Decoder final : public Json::json_sax_t {
  public:
    Decoder(Target root, Keep keep, const DecodeOptions* options)
        : pending_(root), pending_keep_(keep), options_(options) {}

    Stop stopped() const { return stop_; }

    // Tells the options' charge of the final cost; false when it refuses.
    bool settle() {
        if (options_ != nullptr && options_->charge && !options_->charge(cost_)) {
            stop_ = Stop::room;
            return false;
        }
        return true;
    }

    // The first wrong-typed value, with a count of the others; nullopt when there was none.
    std::optional<std::string> type_error() const {
        if (!first_type_error_) {
            return std::nullopt;
        }
        std::string text = *first_type_error_;
        if (type_errors_ > 1) {
            text += " (and " + std::to_string(type_errors_ - 1) + " more wrong-typed values)";
        }
        return text;
    }

    const std::string& syntax_error() const { return syntax_error_; }

    bool null() override {
        if (skipped_depth_ == 0) {
            take_slot();  // an element is added in place of a null; a member is left as it was
        }
        return stop_ == Stop::no;
    }

    bool boolean(bool) override { return scalar_mismatch("a boolean"); }

    bool number_integer(number_integer_t value) override {
        if (value < 0) {
            return scalar_mismatch("a negative number");
        }
        return number_unsigned(static_cast<number_unsigned_t>(value));
    }

    bool number_unsigned(number_unsigned_t value) override {
        if (skipped_depth_ > 0) {
            return true;
        }
        if (const std::optional<Target> slot = take_slot()) {
            if (auto* const size = std::get_if<std::optional<std::uint64_t>*>(&*slot)) {
                if (slot_keep_ != Keep::none) {
                    **size = value;
                }
            } else {
                mismatch(*slot, "a number");
            }
        }
        return stop_ == Stop::no;
    }

    bool number_float(number_float_t, const string_t&) override {
        return scalar_mismatch("a number with a fraction or an exponent");
    }

    bool string(string_t& value) override {
        if (skipped_depth_ > 0) {
            return true;
        }
        if (const std::optional<Target> slot = take_slot()) {
            if (auto* const text = std::get_if<std::string*>(&*slot)) {
                if (slot_keep_ != Keep::none) {
                    **text = std::move(value);
                    if ((*text)->capacity() > std::string().capacity()) {
                        add_cost((*text)->capacity() + 1);
                    }
                }
            } else {
                mismatch(*slot, "a text");
            }
        }
        return stop_ == Stop::no;
    }

    bool binary(binary_t&) override { return scalar_mismatch("binary data"); }

    bool start_object(std::size_t) override { return open_container<false>("an object"); }

    bool key(string_t& key) override {
        if (skipped_depth_ > 0) {
            return true;
        }
        Frame& frame = frames_.back();
        const std::optional<Field> field = std::visit(
            [&key](auto* p) -> std::optional<Field> {
                if constexpr (is_record<decltype(p)>) {
                    return field_of(*p, key);
                } else {
                    return std::nullopt;  // unreachable: only records receive keys
                }
            },
            frame.container);
        if (field) {
            frame.member = field->key;
            pending_ = field->target;
            pending_keep_ = keep_member(frame.keep, field->key);
        } else {
            pending_.reset();
            if (frames_.size() == 1 && (std::holds_alternative<Config*>(frame.container) ||
                                        std::holds_alternative<ModList*>(frame.container))) {
                note_unknown(key);
            }
        }
        return true;
    }

    const UnknownMembers& unknown() const { return unknown_; }

    bool end_object() override { return close(); }

    bool start_array(std::size_t) override { return open_container<true>("an array"); }

    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& error) override {
        syntax_error_ = describe_syntax_error(error.what());
        // Windows writes paths with backslashes, which JSON takes for the start of an escape.
        if (last_token.rfind('"', 0) == 0 && last_token.find('\\') != std::string::npos &&
            (syntax_error_.find("after backslash") != std::string::npos ||
             syntax_error_.find("'\\u'") != std::string::npos)) {
            syntax_error_ +=
                "; JSON writes a backslash in a text as \\\\ (\"C:\\\\mods\\\\a.json\"), and / "
                "works in "
                "paths on Windows too (\"C:/mods/a.json\")";
        }
        return false;
    }

  private:
    // Keeps the key of a member no field takes, as far as UnknownMembers keeps any.
    void note_unknown(std::string_view key) {
        std::string shown(key.substr(0, platform::text::utf8_prefix(key, kUnknownKeyBytes)));
        if (shown.size() < key.size()) {
            shown += "...";
        }
        if (std::find(unknown_.shown.begin(), unknown_.shown.end(), shown) !=
            unknown_.shown.end()) {
            return;
        }
        if (unknown_.shown.size() < kUnknownShown) {
            unknown_.shown.push_back(std::move(shown));
        } else {
            ++unknown_.more;
        }
    }

    // Starts filling the record (or list) that the value just begun belongs to, emptied first;
    // a value of the other kind, or one that matches no field, is skipped with all it holds.
    template <bool kList>
    bool open_container(const char* found) {
        if (skipped_depth_ > 0) {
            ++skipped_depth_;
            return true;
        }
        const std::optional<Target> slot = take_slot();
        const Keep keep = slot_keep_;
        const bool opened = slot && std::visit(
                                        [this, keep](auto* p) {
                                            constexpr bool fits = kList ? is_list<decltype(p)>
                                                                        : is_record<decltype(p)>;
                                            if constexpr (fits) {
                                                *p = {};
                                                frames_.push_back(Frame{p, kList, {}, 0, keep});
                                                return true;
                                            } else {
                                                return false;
                                            }
                                        },
                                        *slot);
        if (!opened) {
            if (slot) {
                mismatch(*slot, found);
            }
            skipped_depth_ = 1;
        }
        return stop_ == Stop::no;
    }

    // The target of the value that has just begun: a new element when a list is being filled,
    // else the field chosen by the last key (nullopt for a member that matches no field) or the
    // whole record at the start of the document.
    // Sets `slot_keep_` to what of it is kept; an element that is not kept goes to a scratch
    // record (emptied first), and a kept one counts towards the cost.
    std::optional<Target> take_slot() {
        if (!frames_.empty()) {
            Frame& frame = frames_.back();
            const Keep keep = keep_element(frame.keep, frame.elements);
            std::optional<Target> element = std::visit(
                [this, keep](auto* p) -> std::optional<Target> {
                    if constexpr (is_list<decltype(p)>) {
                        using Element = typename std::remove_pointer_t<decltype(p)>::value_type;
                        if (keep == Keep::none) {
                            Element& scratch = std::get<Element>(scratch_);
                            scratch = Element{};
                            return &scratch;
                        }
                        // A list that grows holds its old and its new elements for a moment:
                        // both count until the old ones are gone.
                        const std::size_t before = p->capacity();
                        if (p->size() == before) {
                            add_cost(std::max<std::size_t>(1, 2 * before) * sizeof(Element));
                            if (stop_ != Stop::no) {
                                Element& scratch = std::get<Element>(scratch_);
                                scratch = Element{};
                                return &scratch;
                            }
                        }
                        Target added = &p->emplace_back();
                        if (p->capacity() != before) {
                            cost_ -= before * sizeof(Element);
                            cost_ -= std::max<std::size_t>(1, 2 * before) * sizeof(Element);
                            cost_ += (p->capacity()) * sizeof(Element);
                        }
                        return added;
                    } else {
                        return std::nullopt;
                    }
                },
                frame.container);
            if (element) {
                ++frame.elements;
                slot_keep_ = keep;
                return element;
            }
        }
        std::optional<Target> slot = pending_;
        slot_keep_ = pending_keep_;
        pending_.reset();
        return slot;
    }

    // Counts decoded bytes; stops decoding beyond the bound or when the charge refuses.
    void add_cost(std::uint64_t bytes) {
        cost_ += bytes;
        if (options_ == nullptr || stop_ != Stop::no) {
            return;
        }
        if (options_->max_cost > 0 && cost_ > options_->max_cost) {
            stop_ = Stop::cost;
        } else if (options_->charge && cost_ >= next_charge_) {
            if (!options_->charge(cost_)) {
                stop_ = Stop::room;
            }
            next_charge_ = cost_ + kChargeStep;
        }
    }

    bool scalar_mismatch(const char* found) {
        if (skipped_depth_ == 0) {
            if (const std::optional<Target> slot = take_slot()) {
                mismatch(*slot, found);
            }
        }
        return stop_ == Stop::no;
    }

    // Leaves `target` empty and notes the error.
    void mismatch(const Target& target, const char* found) {
        clear(target);
        ++type_errors_;
        if (!first_type_error_) {
            first_type_error_ =
                "JSON " + path() + ": expected " + kind_taken(target) + ", found " + found;
        }
    }

    // Where the value being decoded sits, e.g. "value at /files/0/size".
    std::string path() const {
        if (frames_.empty()) {
            return "document";
        }
        std::string text = "value at ";
        for (const Frame& frame : frames_) {
            text += '/';
            if (frame.list) {
                text += std::to_string(frame.elements - 1);
            } else {
                text += frame.member;
            }
        }
        return text;
    }

    bool close() {
        if (skipped_depth_ > 0) {
            --skipped_depth_;
        } else if (!frames_.empty()) {
            frames_.pop_back();
        }
        return true;
    }

    static constexpr std::uint64_t kChargeStep = 64 << 10;

    std::vector<Frame> frames_;
    std::optional<Target> pending_;
    Keep pending_keep_ = Keep::all;
    Keep slot_keep_ = Keep::all;  // of the target take_slot gave last
    const DecodeOptions* options_ = nullptr;
    std::uint64_t cost_ = 0;
    std::uint64_t next_charge_ = kChargeStep;
    Stop stop_ = Stop::no;
    // Where the elements that are not kept go.
    std::tuple<std::string, FileData, DependencyData, ModData> scratch_;
    std::size_t skipped_depth_ = 0;  // > 0 while inside a value that is not kept
    std::size_t type_errors_ = 0;
    std::optional<std::string> first_type_error_;
    std::string syntax_error_;
    UnknownMembers unknown_;
};

// Whether the document is written in UTF-16: it begins with a UTF-16 byte order mark, or the NUL
// bytes of its beginning all stand at odd offsets (little-endian) or all at even ones
// (big-endian), for at least half of its characters, as ASCII text in UTF-16 has them.
bool looks_like_utf16(std::string_view document) {
    if (document.substr(0, 2) == "\xFF\xFE" || document.substr(0, 2) == "\xFE\xFF") {
        return true;
    }
    const std::string_view start =
        document.substr(0, std::min<std::size_t>(document.size(), 512) & ~std::size_t{1});
    std::size_t even = 0;
    std::size_t odd = 0;
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (start[i] == '\0') {
            ++(i % 2 == 0 ? even : odd);
        }
    }
    const std::size_t characters = start.size() / 2;
    return characters > 0 &&
           ((even == 0 && 2 * odd >= characters) || (odd == 0 && 2 * even >= characters));
}

template <typename T>
Decoded<T> decode_document(std::string_view document, const DecodeOptions* options) {
    Decoded<T> result;
    // Editors on Windows like to begin a file with a UTF-8 byte order mark: one is skipped. Any
    // other is not JSON white space, though nlohmann would skip one more at the start; it also
    // takes a NUL byte for the end of the input, though JSON allows one nowhere.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (document.substr(0, bom.size()) == bom) {
        document.remove_prefix(bom.size());
    }
    if (document.substr(0, bom.size()) == bom) {
        result.problem =
            platform::make_error("not a JSON document: it begins with two byte order marks");
        return result;
    }
    if (looks_like_utf16(document)) {
        result.problem = platform::make_error(
            "not a JSON document: it is written in UTF-16 (as Windows PowerShell's > writes "
            "files): save it as UTF-8");
        return result;
    }
    if (document.find('\0') != std::string_view::npos) {
        result.problem = platform::make_error("not a JSON document: it holds a NUL byte");
        return result;
    }
    const Keep keep =
        options != nullptr && options->only_what_is_read && std::is_same_v<T, std::vector<ModData>>
            ? Keep::versions
            : Keep::all;
    Decoder decoder{Target{&result.value}, keep, options};
    const bool parsed = Json::sax_parse(document.begin(), document.end(), &decoder);
    if (decoder.stopped() != Stop::no || (parsed && !decoder.settle())) {
        result.value = T{};
        result.problem = platform::make_error(
            decoder.stopped() == Stop::room ? std::string("no room in memory to decode the answer")
                                            : "decoded records would take more than " +
                                                  std::to_string(options->max_cost) + " bytes");
        return result;
    }
    if (!parsed) {
        result.value = T{};
        std::string reason = decoder.syntax_error();
        result.problem = platform::make_error(
            "not a JSON document: " + (reason.empty() ? std::string{"unreadable"} : reason));
        return result;
    }
    if (std::optional<std::string> error = decoder.type_error()) {
        result.problem = platform::make_error(std::move(*error));
    }
    result.read = true;
    result.unknown = decoder.unknown();
    return result;
}

}  // namespace

template <typename T>
Decoded<T> decode(std::string_view document) {
    return decode_answer<T>(document, DecodeOptions{});
}

template <typename T>
Decoded<T> decode_answer(std::string_view document, const DecodeOptions& options) {
    try {
        return decode_document<T>(document, &options);
    } catch (...) {
        // Only a failed allocation throws; the message is short enough to need no allocation.
        Decoded<T> result;
        result.problem.emplace();
        try {
            result.problem->text = "out of memory";
        } catch (...) {
        }
        return result;
    }
}

template Decoded<Config> decode<Config>(std::string_view);
template Decoded<ModList> decode<ModList>(std::string_view);
template Decoded<std::vector<ModData>> decode<std::vector<ModData>>(std::string_view);
template Decoded<Config> decode_answer<Config>(std::string_view, const DecodeOptions&);
template Decoded<ModList> decode_answer<ModList>(std::string_view, const DecodeOptions&);
template Decoded<std::vector<ModData>> decode_answer<std::vector<ModData>>(std::string_view,
                                                                           const DecodeOptions&);

}  // namespace morvane
