// Second process for the Windows behaviour tests.
//   win_helper open <path> <access: r|w>   opens the file sharing everything;
//                                           exits with 0 or the open's error
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wcscmp(argv[1], L"open") == 0) {
        DWORD access = std::wcscmp(argv[3], L"w") == 0 ? GENERIC_WRITE : GENERIC_READ;
        HANDLE file = CreateFileW(argv[2], access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
        CloseHandle(file);
        return 0;
    }
    return 250;
}
