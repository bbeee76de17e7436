// Registration of the filter driver as a file-system filter service. These
// exports write no trace: the result code is their only report.
#include <string>

#include "frame/guard.h"
#include "platform/handle.h"
#include "platform/platform.h"

using namespace zavik;

namespace {

constexpr size_t kMaxAnsiPath = 260;

const char16_t* ServiceName() { return platform::NativeIs64Bit() ? u"Zavik64" : u"Zavik"; }

std::u16string ServiceKey() { return std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + ServiceName(); }

// Opens the service manager and the driver's service into the given owners;
// VESK_OK, or the code of the step that failed.
ResultCode OpenDriverService(platform::UniqueService& scm, platform::UniqueService& service) {
    if (!platform::ScmOpen(scm.out())) return VESK_E_OPEN_SCM;
    if (!platform::ServiceOpen(scm.get(), ServiceName(), service.out())) return VESK_E_OPEN_SERVICE;
    return VESK_OK;
}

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

        platform::UniqueService scm;
        if (!platform::ScmOpen(scm.out())) return VESK_E_OPEN_SCM;
        platform::ServiceConfig config;
        config.name = name;
        config.displayName = name;
        config.imagePath = image;
        config.loadOrderGroup = u"FSFilter Activity Monitor";
        config.dependencies = {u"FltMgr"};
        config.serviceType = platform::kServiceFileSystemDriver;
        config.startType = platform::kServiceSystemStart;
        config.errorControl = platform::kServiceErrorIgnore;
        platform::UniqueService service;
        if (!platform::ServiceCreate(scm.get(), config, service.out())) {
            // Already registered: left exactly as the first install wrote it.
            return platform::LastError() == platform::kErrorServiceExists ? VESK_OK : VESK_E_CREATE_SERVICE;
        }

        {
            platform::UniqueRegKey instances;
            if (platform::RegCreateSubKey((ServiceKey() + u"\\Instances").c_str(), instances.out())) {
                platform::RegSetString(instances.get(), u"DefaultInstance", name);
                platform::RegFlush(instances.get());
            }
        }
        platform::UniqueRegKey instance;
        if (!platform::RegCreateSubKey((ServiceKey() + u"\\Instances\\" + name).c_str(), instance.out())) {
            return VESK_E_CREATE_REGKEY;
        }
        if (!platform::RegSetString(instance.get(), u"Altitude", u"370070")) return VESK_E_SET_REGVALUE;
        if (!platform::RegSetDword(instance.get(), u"Flags", 0)) return VESK_E_SET_REGVALUE;
        platform::RegFlush(instance.get());
        return VESK_OK;
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskStart(void) {
    return GuardExport([&]() -> ResultCode {
        platform::UniqueService scm, service;
        if (ResultCode rc = OpenDriverService(scm, service); rc != VESK_OK) return rc;
        if (platform::ServiceStart(service.get())) return VESK_OK;
        return platform::LastError() == platform::kErrorServiceRunning ? VESK_OK : VESK_E_START_SERVICE;
    });
}

VESK_EXPORT ResultCode VESK_CALL VeskUnInstall(void) {
    return GuardExport([&]() -> ResultCode {
        platform::UniqueService scm, service;
        if (ResultCode rc = OpenDriverService(scm, service); rc != VESK_OK) return rc;
        platform::ServiceStop(service.get());
        return platform::ServiceDelete(service.get()) ? VESK_OK : VESK_E_DELETE_SERVICE;
    });
}
