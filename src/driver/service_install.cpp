// Registration of the filter driver as a file-system filter service. These
// exports write no trace: the result code is their only report.
#include <string>

#include "frame/guard.h"
#include "platform/platform.h"

using namespace zavik;

namespace {

constexpr size_t kMaxAnsiPath = 260;

const char16_t* ServiceName() { return platform::NativeIs64Bit() ? u"Zavik64" : u"Zavik"; }

std::u16string ServiceKey() { return std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + ServiceName(); }

// Handles closed on every path.
struct ScmGuard {
    platform::ServiceHandle handle = platform::kNoService;
    ~ScmGuard() {
        if (handle != platform::kNoService) platform::ServiceClose(handle);
    }
};

// Opens the service manager and the driver's service in the given guards;
// VESK_OK, or the code of the step that failed.
ResultCode OpenDriverService(ScmGuard& scm, ScmGuard& service) {
    if (!platform::ScmOpen(&scm.handle)) return VESK_E_OPEN_SCM;
    if (!platform::ServiceOpen(scm.handle, ServiceName(), &service.handle)) return VESK_E_OPEN_SERVICE;
    return VESK_OK;
}

struct RegGuard {
    platform::RegKey key = platform::kNoRegKey;
    ~RegGuard() {
        if (key != platform::kNoRegKey) platform::RegClose(key);
    }
};

}  // namespace

VESK_EXPORT ResultCode VESK_CALL VeskInstall(void) {
    return GuardExport([&]() -> ResultCode {
        std::string exe;
        if (!platform::ExecutablePathAnsi(exe) || exe.size() >= kMaxAnsiPath) exe.clear();
        size_t sep = exe.rfind(static_cast<char>(platform::kPathSep));
        if (sep == std::string::npos) return VESK_E_PATH;
        const char16_t* name = ServiceName();
        std::u16string image;
        if (!platform::AnsiToUtf16(exe.substr(0, sep + 1).c_str(), image)) return VESK_E_PATH;
        image += name;
        image += u".sys";

        ScmGuard scm;
        if (!platform::ScmOpen(&scm.handle)) return VESK_E_OPEN_SCM;
        platform::ServiceConfig config;
        config.name = name;
        config.displayName = name;
        config.imagePath = image;
        config.loadOrderGroup = u"FSFilter Activity Monitor";
        config.dependencies = {u"FltMgr"};
        config.serviceType = platform::kServiceFileSystemDriver;
        config.startType = platform::kServiceSystemStart;
        config.errorControl = platform::kServiceErrorIgnore;
        ScmGuard service;
        if (!platform::ServiceCreate(scm.handle, config, &service.handle)) {
            // Already registered: left exactly as the first install wrote it.
            return platform::LastError() == platform::kErrorServiceExists ? VESK_OK : VESK_E_CREATE_SERVICE;
        }

        {
            RegGuard instances;
            if (platform::RegCreateSubKey((ServiceKey() + u"\\Instances").c_str(), &instances.key)) {
                platform::RegSetString(instances.key, u"DefaultInstance", name);
                platform::RegFlush(instances.key);
            }
        }
        RegGuard instance;
        if (!platform::RegCreateSubKey((ServiceKey() + u"\\Instances\\" + name).c_str(), &instance.key)) {
            return VESK_E_CREATE_REGKEY;
        }
        if (!platform::RegSetString(instance.key, u"Altitude", u"370070")) return VESK_E_SET_REGVALUE;
        if (!platform::RegSetDword(instance.key, u"Flags", 0)) return VESK_E_SET_REGVALUE;
        platform::RegFlush(instance.key);
        return VESK_OK;
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskStart(void) {
    return GuardExport([&]() -> ResultCode {
        ScmGuard scm, service;
        if (ResultCode rc = OpenDriverService(scm, service); rc != VESK_OK) return rc;
        if (platform::ServiceStart(service.handle)) return VESK_OK;
        return platform::LastError() == platform::kErrorServiceRunning ? VESK_OK : VESK_E_START_SERVICE;
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskUnInstall(void) {
    return GuardExport([&]() -> ResultCode {
        ScmGuard scm, service;
        if (ResultCode rc = OpenDriverService(scm, service); rc != VESK_OK) return rc;
        platform::ServiceStop(service.handle);
        return platform::ServiceDelete(service.handle) ? VESK_OK : VESK_E_DELETE_SERVICE;
    });
}
