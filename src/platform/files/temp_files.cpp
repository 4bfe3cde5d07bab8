// Temporary file names, creation, the list of files an interrupt removes and the removal of
// abandoned ones; the same on every platform. The interrupt handling itself is in the platform's
// variant file.

#include "platform/files/temp_files.hpp"

#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "platform/files/files.hpp"
#include "platform/files/temp_files_slots.hpp"
#include "platform/text.hpp"

namespace morvane::platform::temp_files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStemLength = 100;  // bytes of the name kept in a temporary file's name
constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kTagLength = 8;
constexpr int kNameAttempts = 100;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::string name_for(std::string_view name, std::uint32_t tag) {
    char hex[kTagLength + 1];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(tag));
    return "." + std::string(name.substr(0, text::utf8_prefix(name, kStemLength))) + "." + hex +
           std::string(kSuffix);
}

bool is_temp_name(std::string_view file_name) {
    // "." stem "." tag ".part", with a stem of at least one byte
    constexpr std::size_t tail = 1 + kTagLength + kSuffix.size();
    if (file_name.size() < 2 + tail || file_name.front() != '.' ||
        file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) {
        return false;
    }
    const std::string_view tag = file_name.substr(file_name.size() - tail);
    if (tag.front() != '.') {
        return false;
    }
    for (char c : tag.substr(1, kTagLength)) {
        if (!is_lower_hex(c)) {
            return false;
        }
    }
    return true;
}

void remove_abandoned(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        if (!is_temp_name(files::utf8_name(it->path().filename())) ||
            it->symlink_status(status_ec).type() != fs::file_type::regular) {
            continue;
        }
        auto file = files::File::open_read(it->path());
        // Locked: a running copy is writing it. Not at its path any more: its writer committed
        // or removed it, or another copy got there first.
        if (!file || !file->try_lock() || !file->is_at(it->path())) {
            continue;
        }
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
    }
}

TempFile::~TempFile() {
    discard();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        file_ = std::move(other.file_);
        registration_ = std::move(other.registration_);
    }
    return *this;
}

Result<TempFile> TempFile::create(const fs::path& folder, std::string_view name) {
    std::random_device random;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const fs::path path =
            folder / files::utf8_path(name_for(name, static_cast<std::uint32_t>(random())));
        // Listed before it is created: an interrupt that comes while the file is made (or while
        // this thread waits to run again after making it) removes it too. A name that another
        // copy's file already has is let go of at once.
        Registration registration(path);
        auto created = files::File::create_new(path);
        if (created.name_taken) {
            continue;
        }
        if (created.error) {
            return std::move(*created.error);
        }
        // Between creating and locking, another copy's clean-up may have taken the file for
        // abandoned and removed it; then start over under a new name. Where locks are not
        // available nobody can take it for abandoned.
        if (created.file.lock() && !created.file.is_at(path)) {
            continue;
        }
        TempFile temp;
        temp.file_ = std::move(created.file);
        temp.registration_ = std::move(registration);
        return temp;
    }
    return make_error("create a temporary file in " + files::utf8_name(folder) + ": no free name");
}

Result<void> TempFile::commit(const fs::path& destination) {
    if (auto moved = files::replace_file(file_.path(), destination); !moved) {
        return moved;
    }
    // Every byte went to the system with write(); closing lets go of the lock.
    (void)file_.close();
    registration_ = Registration();
    return {};
}

void TempFile::discard() {
    if (!file_.is_open()) {
        return;
    }
    std::error_code ec;
    fs::remove(file_.path(), ec);
    (void)file_.close();
    registration_ = Registration();
}

slots::Slot slots::table[slots::kSlots];

Registration::Registration(const std::filesystem::path& path) {
    const auto text = slots::listed_form(path);
    if (text.size() >= slots::kPathUnits) {
        return;
    }
    for (int i = 0; i < slots::kSlots; ++i) {
        int expected = slots::kFree;
        if (slots::table[i].state.compare_exchange_strong(expected, slots::kFilling,
                                                          std::memory_order_acquire)) {
            std::memcpy(slots::table[i].path, text.c_str(),
                        (text.size() + 1) * sizeof(slots::Char));
            slots::table[i].state.store(slots::kListed, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
}

Registration::~Registration() {
    release();
}

Registration::Registration(Registration&& other) noexcept : slot_(other.slot_) {
    other.slot_ = -1;
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void Registration::release() {
    if (slot_ >= 0) {
        slots::table[slot_].state.store(slots::kFree, std::memory_order_release);
        slot_ = -1;
    }
}

}  // namespace morvane::platform::temp_files
