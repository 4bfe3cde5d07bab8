// The Windows resources of morvane.exe (built beside this test): the version the User-Agent
// names, and the application manifest.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32.hpp"

namespace {

std::wstring program_path() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        // A path that does not fit is cut to the buffer and its full size returned, so only a
        // smaller length is a whole path; otherwise 260 characters become 520, and so on.
        if (length < self.size()) {
            self.resize(length);
            break;
        }
        self.resize(self.size() * 2);
    }
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"morvane.exe";
}

std::string version_string(const std::vector<char>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT size = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &size) || size == 0) {
        return "<none>";
    }
    return morvane::platform::win32::narrow(static_cast<const wchar_t*>(value));
}

TEST(WindowsResources, TheProgramCarriesItsVersion) {
    const std::wstring path = program_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each half packs two 16-bit numbers: 0x00010002 and 0x00030000 give "1.2.3". The fourth
    // number is left out.
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, MORVANE_VERSION);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(version_string(info, L"ProductName"), "morvane");
    EXPECT_EQ(version_string(info, L"FileVersion"), MORVANE_VERSION);
    EXPECT_EQ(version_string(info, L"ProductVersion"), MORVANE_VERSION);
    EXPECT_EQ(version_string(info, L"OriginalFilename"), "morvane.exe");
    EXPECT_NE(version_string(info, L"FileDescription").find("Minecraft mods"), std::string::npos);
}

TEST(WindowsResources, TheProgramCarriesItsManifest) {
    const std::wstring path = program_path();
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr) << GetLastError();
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(image, found);
    // The resource lies in the mapped image, so it is copied before FreeLibrary, with an explicit
    // size because it need not end in a null.
    const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                               SizeofResource(image, found));
    FreeLibrary(image);
    for (const char* part : {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                             ">true</longPathAware>", "version=\"" MORVANE_VERSION ".0\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;
    }
}

}  // namespace
