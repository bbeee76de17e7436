// The service control manager and registry on the real calls, each test
// under a service name of its own (the prefix has one service database).
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/faults_util.h"
#include "win32/win32_support.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
    wchar_t buffer[512] = {};
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS) return L"?";
    return buffer;
}

DWORD ReadDword(HKEY root, const std::wstring& key, const wchar_t* name) {
    DWORD value = 0xDEAD, bytes = sizeof value;
    RegGetValueW(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &bytes);
    return value;
}

TEST(Win32Service, CreateRegistryValuesAndDelete) {
    std::u16string name = UniqueName(u"ZavikTest");
    ServiceHandle scm = kNoService;
    ASSERT_TRUE(ScmOpen(&scm)) << LastError();
    ServiceConfig config;
    config.name = name;
    config.displayName = name;
    config.imagePath = u"system32\\drivers\\" + name + u".sys";
    config.loadOrderGroup = u"FSFilter Encryption";
    config.dependencies = {u"FltMgr"};
    ServiceHandle service = kNoService;
    ASSERT_TRUE(ServiceCreate(scm, config, &service)) << LastError();
    ServiceHandle duplicate = kNoService;
    EXPECT_FALSE(ServiceCreate(scm, config, &duplicate));
    EXPECT_EQ(LastError(), kErrorServiceExists);

    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + std::wstring(W(name));
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, key, L"Type"), kServiceFileSystemDriver);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, key, L"Start"), kServiceSystemStart);
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key, L"Group"), L"FSFilter Encryption");

    RegKey instances = kNoRegKey;
    std::u16string sub = u"SYSTEM\\CurrentControlSet\\Services\\" + name + u"\\Instances";
    ASSERT_TRUE(RegCreateSubKey(sub.c_str(), &instances)) << LastError();
    EXPECT_TRUE(RegSetString(instances, u"DefaultInstance", u"Zavik Instance"));
    EXPECT_TRUE(RegSetDword(instances, u"Flags", 0));
    EXPECT_TRUE(RegFlush(instances));
    RegClose(instances);
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key + L"\\Instances", L"DefaultInstance"), L"Zavik Instance");
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, key + L"\\Instances", L"Flags"), 0u);

    ServiceHandle opened = kNoService;
    ASSERT_TRUE(ServiceOpen(scm, name.c_str(), &opened));
    EXPECT_TRUE(ServiceDelete(opened));
    ServiceClose(opened);
    ServiceClose(service);
    ServiceHandle gone = kNoService;
    EXPECT_FALSE(ServiceOpen(scm, name.c_str(), &gone));
    EXPECT_EQ(LastError(), 1060);  // ERROR_SERVICE_DOES_NOT_EXIST
    ServiceClose(scm);
    // The key goes with the service (Wine removes it on delete).
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
}

// The export registers the filter driver under the system's own service
// name, with its Instances values, and removes it again.
TEST(Win32Service, InstallWritesTheFilterRegistration) {
    ASSERT_EQ(VeskInstall(), VESK_OK);
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\Zavik64";
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, key, L"Type"), kServiceFileSystemDriver);
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key, L"Group"), L"FSFilter Activity Monitor");
    std::wstring image = ReadString(HKEY_LOCAL_MACHINE, key, L"ImagePath");
    EXPECT_EQ(image.substr(image.size() - 12), L"\\Zavik64.sys") << image;
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key + L"\\Instances", L"DefaultInstance"), L"Zavik64");
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, key + L"\\Instances\\Zavik64", L"Altitude"), L"370070");
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, key + L"\\Instances\\Zavik64", L"Flags"), 0u);
    EXPECT_EQ(VeskInstall(), VESK_OK);  // already there: left as it is
    ResultCode removed = VESK_E_OPEN_SERVICE;
    for (int attempt = 0; attempt < 50 && removed == VESK_E_OPEN_SERVICE; ++attempt) removed = VeskUnInstall();
    EXPECT_EQ(removed, VESK_OK);
}

// Starting a driver under Wine really loads the .sys and is not reliable,
// so its results are injected: "already running" counts as started, any
// other failure is the start error.
TEST(Win32Service, StartResults) {
    ResultCode installed = VeskInstall();
    ASSERT_TRUE(installed == VESK_OK) << installed;
    struct Case {
        int error;
        ResultCode expected;
    } cases[] = {{kErrorServiceRunning, VESK_OK}, {1053, VESK_E_START_SERVICE}, {1055, VESK_E_START_SERVICE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Open the manager, open the service, start it: the third call.
        // Wine's OpenServiceW fails now and then with 1060 for a service it
        // has just created; such a run never reached the start, so it is
        // repeated.
        ResultCode result = VESK_E_OPEN_SERVICE;
        bool fired = false;
        for (int attempt = 0; attempt < 50 && !fired; ++attempt) {
            ArmedFault start(faults::Point::Service, 3, c.error);
            result = VeskStart();
            fired = faults::Fired();
            if (!fired) Sleep(20);
        }
        ASSERT_TRUE(fired) << "the service never opened: " << result;
        EXPECT_EQ(result, c.expected);
    }
    ResultCode removed = VESK_E_OPEN_SERVICE;
    for (int attempt = 0; attempt < 50 && removed == VESK_E_OPEN_SERVICE; ++attempt) removed = VeskUnInstall();
    EXPECT_EQ(removed, VESK_OK);
}

}  // namespace
}  // namespace zavik::test
