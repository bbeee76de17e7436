// Service installation on the POSIX emulation: the record and Instances
// values as files, start running the image (a link to the reference driver
// beside this program), stop and delete, and each failure code.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "driver_fixture.h"
#include "platform/platform.h"
#include "platform/posix/posix_platform.h"
#include "vesk.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        RemoveAll();
    }
    void TearDown() override {
        // Never leave a daemon behind.
        std::ifstream pidFile(Sandbox::Get().Path("run/zavik/Zavik64.pid"));
        long pid = 0;
        if (pidFile >> pid && pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        RemoveAll();
        DriverTest::TearDown();
    }
    static void RemoveAll() {
        std::error_code ec;
        fs::remove_all(Sandbox::Get().Path("etc/zavik/services"), ec);
        fs::remove(Sandbox::Get().Path("run/zavik/Zavik64.pid"), ec);
    }
    static std::string Values(const std::string& key) {
        std::string path = Sandbox::Get().Path("etc/zavik/services/" + key + "/values");
        return FileExists(path) ? ReadFile(path) : std::string();
    }
    static std::string ImagePath() {
        return fs::read_symlink("/proc/self/exe").parent_path().string() + "/Zavik64.sys";
    }
};

bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition()) return true;
        usleep(20000);
    }
    return condition();
}

bool Alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(ServiceTest, InstallWritesTheRecordAndInstancesOnceOnly) {
    ASSERT_TRUE(platform::NativeIs64Bit());
    ASSERT_EQ(VeskInstall(), VESK_OK);
    EXPECT_EQ(Values("Zavik64"),
              "Type=REG_DWORD:2\nStart=REG_DWORD:1\nErrorControl=REG_DWORD:0\nImagePath=REG_EXPAND_SZ:" +
                  ImagePath() +
                  "\nDisplayName=REG_SZ:Zavik64\nGroup=REG_SZ:FSFilter Activity Monitor\n"
                  "DependOnService=REG_MULTI_SZ:FltMgr\n");
    EXPECT_EQ(Values("Zavik64/Instances"), "DefaultInstance=REG_SZ:Zavik64\n");
    EXPECT_EQ(Values("Zavik64/Instances/Zavik64"), "Altitude=REG_SZ:370070\nFlags=REG_DWORD:0\n");

    // A second install finds the service and writes nothing, not even a repair.
    fs::remove(Sandbox::Get().Path("etc/zavik/services/Zavik64/Instances/Zavik64/values"));
    ASSERT_EQ(VeskInstall(), VESK_OK);
    EXPECT_EQ(Values("Zavik64/Instances/Zavik64"), "");
    EXPECT_EQ(Values("Zavik64/Instances"), "DefaultInstance=REG_SZ:Zavik64\n");
}

TEST_F(ServiceTest, StartRunsTheDriverAndUninstallStopsAndRemovesIt) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(VeskInstall(), VESK_OK);
        ASSERT_EQ(VeskStart(), VESK_OK);
        std::string socket = platform::PortSocketPath(u"\\ZvekPort");
        ASSERT_TRUE(WaitFor([&] { return FileExists(socket); }));
        std::ifstream pidFile(Sandbox::Get().Path("run/zavik/Zavik64.pid"));
        long pid = 0;
        ASSERT_TRUE(pidFile >> pid);
        EXPECT_TRUE(Alive(static_cast<pid_t>(pid)));

        // The started image is a working driver.
        uint32_t value = 0;
        ASSERT_EQ(VeskSetValue(40 + round), VESK_OK);
        ASSERT_EQ(VeskGetValue(&value), VESK_OK);
        EXPECT_EQ(value, 40u + round);

        EXPECT_EQ(VeskStart(), VESK_OK);  // already running
        EXPECT_EQ(VeskInstall(), VESK_OK);

        ASSERT_EQ(VeskUnInstall(), VESK_OK);
        EXPECT_TRUE(WaitFor([&] { return !Alive(static_cast<pid_t>(pid)); }));
        EXPECT_FALSE(FileExists(socket)) << "the driver removes its socket when stopped";
        EXPECT_FALSE(FileExists(Sandbox::Get().Path("etc/zavik/services/Zavik64")));
        EXPECT_FALSE(FileExists(Sandbox::Get().Path("run/zavik/Zavik64.pid")));
    }
    EXPECT_EQ(VeskUnInstall(), VESK_E_OPEN_SERVICE);
    EXPECT_EQ(VeskStart(), VESK_E_OPEN_SERVICE);
}

TEST_F(ServiceTest, ImageThatCannotRunGives1005) {
    ASSERT_EQ(VeskInstall(), VESK_OK);
    std::string values = Values("Zavik64");
    size_t at = values.find(ImagePath());
    ASSERT_NE(at, std::string::npos);
    values.replace(at, ImagePath().size(), Sandbox::Get().Path("nowhere/Zavik64.sys"));
    WriteFile(Sandbox::Get().Path("etc/zavik/services/Zavik64/values"), values);
    EXPECT_EQ(VeskStart(), VESK_E_START_SERVICE);
    EXPECT_FALSE(FileExists(Sandbox::Get().Path("run/zavik/Zavik64.pid")));
    EXPECT_EQ(VeskUnInstall(), VESK_OK);  // stopping a service that never ran is ignored
}

TEST_F(ServiceTest, ExecutablePathWithoutSeparatorGives1001BeforeTheManager) {
    faults::Arm(faults::Point::ExePath, 1, 2);
    EXPECT_EQ(VeskInstall(), VESK_E_PATH);
    faults::Disarm();
    EXPECT_FALSE(FileExists(Sandbox::Get().Path("etc/zavik/services")));
}

TEST_F(ServiceTest, EachFailingStepGivesItsCode) {
    struct Case {
        const char* name;
        faults::Point point;
        uint32_t nth;
        bool installFirst;
        std::function<ResultCode()> call;
        ResultCode expected;
    };
    const std::vector<Case> cases = {
        {"install: manager", faults::Point::Service, 1, false, VeskInstall, VESK_E_OPEN_SCM},
        {"install: create", faults::Point::Service, 2, false, VeskInstall, VESK_E_CREATE_SERVICE},
        {"install: Instances key (ignored)", faults::Point::Registry, 1, false, VeskInstall, VESK_OK},
        {"install: DefaultInstance (ignored)", faults::Point::Registry, 2, false, VeskInstall, VESK_OK},
        {"install: instance key", faults::Point::Registry, 4, false, VeskInstall, VESK_E_CREATE_REGKEY},
        {"install: Altitude", faults::Point::Registry, 5, false, VeskInstall, VESK_E_SET_REGVALUE},
        {"install: Flags", faults::Point::Registry, 6, false, VeskInstall, VESK_E_SET_REGVALUE},
        {"install: last flush (ignored)", faults::Point::Registry, 7, false, VeskInstall, VESK_OK},
        {"start: manager", faults::Point::Service, 1, true, VeskStart, VESK_E_OPEN_SCM},
        {"start: open", faults::Point::Service, 2, true, VeskStart, VESK_E_OPEN_SERVICE},
        {"start: start", faults::Point::Service, 3, true, VeskStart, VESK_E_START_SERVICE},
        {"uninstall: manager", faults::Point::Service, 1, true, VeskUnInstall, VESK_E_OPEN_SCM},
        {"uninstall: open", faults::Point::Service, 2, true, VeskUnInstall, VESK_E_OPEN_SERVICE},
        {"uninstall: stop (ignored)", faults::Point::Service, 3, true, VeskUnInstall, VESK_OK},
        {"uninstall: delete", faults::Point::Service, 4, true, VeskUnInstall, VESK_E_DELETE_SERVICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAll();
        if (c.installFirst) {
            ASSERT_EQ(VeskInstall(), VESK_OK);
        }
        faults::Arm(c.point, c.nth, 5);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_TRUE(faults::Fired());
        faults::Disarm();
    }
    // A failure after the record leaves it registered; install then repairs nothing.
    RemoveAll();
    faults::Arm(faults::Point::Registry, 5, 5);
    EXPECT_EQ(VeskInstall(), VESK_E_SET_REGVALUE);
    faults::Disarm();
    EXPECT_EQ(VeskInstall(), VESK_OK);
    EXPECT_EQ(Values("Zavik64/Instances/Zavik64"), "");
    EXPECT_EQ(Trace(), "") << "service exports write no trace";
}

}  // namespace
}  // namespace zavik::test
