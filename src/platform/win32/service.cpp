// Service control manager and registry, passed through. Handles are the
// system's own (SC_HANDLE, HKEY).
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {
namespace {

using win32::Fail;

// Wraps service control and registry calls so that each reports success as a bool and leaves the
// reason for failure in the last error. ScmOpen yields the manager handle that ServiceCreate and
// ServiceOpen need; the handles those return go to the start, stop and delete calls. ServiceClose
// ends both kinds. Registry work likewise starts with RegCreateSubKey and ends with RegClose.
// Apart from the two close functions, each call first consults a fault point, which can make it
// fail before the system is touched.
SC_HANDLE Sc(ServiceHandle handle) { return reinterpret_cast<SC_HANDLE>(handle); }
HKEY Key(RegKey key) { return reinterpret_cast<HKEY>(key); }

// There are two invalid values: the kNoService marker and the null handle.
bool Valid(ServiceHandle handle) { return handle != kNoService && handle != 0; }

// REG_MULTI_SZ form: each name with its terminator, then one more.
std::wstring MultiString(const std::vector<std::u16string>& items) {
    // {"a", "bc"} becomes a, NUL, b, c, NUL, NUL. An empty name in the middle would end the list
    // early for a reader.
    std::wstring out;
    for (const auto& item : items) {
        out.append(win32::Wide(item.c_str()), item.size());
        out.push_back(L'\0');
    }
    out.push_back(L'\0');
    return out;
}

// CreateServiceW takes null for an argument that is not given. The pointer leads into text, so the
// string must outlive its use.
const wchar_t* OrNull(const std::u16string& text) { return text.empty() ? nullptr : win32::Wide(text.c_str()); }

}  // namespace

// Asks for full access to the local manager, which normally needs an elevated administrator.
bool ScmOpen(ServiceHandle* out) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm == nullptr) return false;
    *out = reinterpret_cast<ServiceHandle>(scm);
    return true;
}

bool ServiceCreate(ServiceHandle scm, const ServiceConfig& config, ServiceHandle* out) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (!Valid(scm) || out == nullptr || config.name.empty()) return Fail(ERROR_INVALID_PARAMETER);
    // A named local, because the pointer passed below must stay valid during the call.
    std::wstring dependencies = MultiString(config.dependencies);
    // The null arguments ask for no tag, the default account and no password. An empty dependency
    // list is passed as null too.
    SC_HANDLE service = ::CreateServiceW(Sc(scm), win32::Wide(config.name.c_str()), OrNull(config.displayName),
                                         SERVICE_ALL_ACCESS, config.serviceType, config.startType,
                                         config.errorControl, OrNull(config.imagePath),
                                         OrNull(config.loadOrderGroup), nullptr,
                                         config.dependencies.empty() ? nullptr : dependencies.c_str(), nullptr,
                                         nullptr);
    if (service == nullptr) return false;  // ERROR_SERVICE_EXISTS (1073) when it is there
    *out = reinterpret_cast<ServiceHandle>(service);
    return true;
}

// Requests all rights at once, so opening fails if the caller lacks even one of them, whatever it
// means to do with the service.
bool ServiceOpen(ServiceHandle scm, const char16_t* name, ServiceHandle* out) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (!Valid(scm) || name == nullptr || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SC_HANDLE service = ::OpenServiceW(Sc(scm), win32::Wide(name), SERVICE_ALL_ACCESS);
    if (service == nullptr) return false;
    *out = reinterpret_cast<ServiceHandle>(service);
    return true;
}

bool ServiceStart(ServiceHandle service) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (!Valid(service)) return Fail(ERROR_INVALID_HANDLE);
    // An already running service therefore gives false; a caller that accepts this has to look at
    // the last error.
    return ::StartServiceW(Sc(service), 0, nullptr) != FALSE;  // 1056 when already running
}

bool ServiceStop(ServiceHandle service) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (!Valid(service)) return Fail(ERROR_INVALID_HANDLE);
    SERVICE_STATUS status{};
    // Success means the stop request was accepted. The returned state is dropped, so the service
    // may still be stopping.
    return ::ControlService(Sc(service), SERVICE_CONTROL_STOP, &status) != FALSE;
}

bool ServiceDelete(ServiceHandle service) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (!Valid(service)) return Fail(ERROR_INVALID_HANDLE);
    // This marks the service for deletion; the entry goes once the service has stopped and all
    // open handles to it are closed, so ServiceClose is still needed.
    return ::DeleteService(Sc(service)) != FALSE;
}

void ServiceClose(ServiceHandle handle) {
    if (Valid(handle)) ::CloseServiceHandle(Sc(handle));
}

// Opens the key if it exists and creates it otherwise, without telling the caller which. The key
// is opened for writing, not for reading values.
bool RegCreateSubKey(const char16_t* subKey, RegKey* out) {
    if (faults::Hit(faults::Point::Registry)) return false;
    if (subKey == nullptr || out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    HKEY key = nullptr;
    // The 64-bit view: a 32-bit caller describes the same services as a
    // 64-bit one.
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(subKey), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    // Registry functions return their error code instead of setting the last error, so Fail stores
    // it.
    if (rc != ERROR_SUCCESS) return Fail(static_cast<DWORD>(rc));
    *out = reinterpret_cast<RegKey>(key);
    return true;
}

bool RegSetString(RegKey key, const char16_t* name, const char16_t* value) {
    if (faults::Hit(faults::Point::Registry)) return false;
    if (key == kNoRegKey || name == nullptr || value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The size is in bytes and includes the terminator: "ab" gives (2 + 1) * 2 = 6.
    DWORD bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * sizeof(char16_t));
    LSTATUS rc = ::RegSetValueExW(Key(key), win32::Wide(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                  bytes);
    return rc == ERROR_SUCCESS ? true : Fail(static_cast<DWORD>(rc));
}

bool RegSetDword(RegKey key, const char16_t* name, uint32_t value) {
    if (faults::Hit(faults::Point::Registry)) return false;
    if (key == kNoRegKey || name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    DWORD data = value;
    LSTATUS rc = ::RegSetValueExW(Key(key), win32::Wide(name), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                                  sizeof data);
    return rc == ERROR_SUCCESS ? true : Fail(static_cast<DWORD>(rc));
}

bool RegFlush(RegKey key) {
    if (faults::Hit(faults::Point::Registry)) return false;
    if (key == kNoRegKey) return Fail(ERROR_INVALID_PARAMETER);
    // Forces the changes to disk now; closing a key leaves that to the system's later lazy write.
    LSTATUS rc = ::RegFlushKey(Key(key));
    return rc == ERROR_SUCCESS ? true : Fail(static_cast<DWORD>(rc));
}

void RegClose(RegKey key) {
    if (key != kNoRegKey) ::RegCloseKey(Key(key));
}

}  // namespace zavik::platform
