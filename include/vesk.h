/*
 * vesk.h - the exported interface of ZavikCore.
 *
 * Flat C functions with undecorated names; every function returns a
 * ResultCode (0 is success) unless it is declared void. Records that cross
 * the interface have fixed, little-endian layouts; their sizes and field
 * offsets are fixed by the static assertions at the end of this file.
 *
 * Texts: the W functions take UTF-16 (wchar16), the A functions take texts
 * of the ANSI code page. Record text fields hold ANSI bytes.
 */
#ifndef VESK_H
#define VESK_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define VESK_CALL __stdcall
#  if defined(ZAVIKCORE_BUILDING)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#else
#  define VESK_CALL
#  if defined(ZAVIKCORE_BUILDING)
#    define VESK_API __attribute__((visibility("default")))
#  else
#    define VESK_API
#  endif
#endif

#if defined(_WIN32)
typedef wchar_t wchar16;
#elif defined(__cplusplus)
typedef char16_t wchar16;
#else
typedef uint16_t wchar16;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every export. Values are stable; VeskGetErrInfo gives texts. */
typedef uint32_t ResultCode;

enum {
    VESK_OK = 0,
    VESK_E_PARAM = 1000,
    VESK_E_PATH = 1001,
    VESK_E_OPEN_SCM = 1002,
    VESK_E_OPEN_SERVICE = 1003,
    VESK_E_CREATE_SERVICE = 1004,
    VESK_E_START_SERVICE = 1005,
    VESK_E_DELETE_SERVICE = 1006,
    VESK_E_CREATE_REGKEY = 1007,
    VESK_E_SET_REGVALUE = 1008,
    VESK_E_PORT_CONNECT = 1010,
    VESK_E_PORT_SEND = 1011,
    VESK_E_NO_MEMORY = 1020,
    VESK_E_BUFFER_SMALL = 1021,
    VESK_E_NO_PATH_LIST = 1030,
    VESK_E_NO_KEY = 1040,
    VESK_E_TIME = 1041,
    VESK_E_NOT_LOGGED_IN = 1042,
    VESK_E_PIPE = 1043,
    VESK_E_GUID = 1044,
    VESK_E_NOT_ENCRYPTED = 1045,
    VESK_E_ENCRYPTED = 1046,
    VESK_E_HEADER_CRC = 1047,
    VESK_E_NOT_AUTHOR = 1048,
    VESK_E_LEVEL = 1049,
    VESK_E_DEPARTMENT = 1050,
    VESK_E_CHECK_MODE = 1051,
    VESK_E_PRIV_RANGE_MISSING = 1052,
    VESK_E_PRIV_RANGE_OPEN = 1053,
    VESK_E_PRIV_RANGE_OUTSIDE = 1054,
    VESK_E_PRIV_RANGE_EMPTY = 1055,
    VESK_E_NO_RIGHT = 1056,
    VESK_E_FILE_OPEN = 1060,
    VESK_E_FILE_WRITE = 1061,
    VESK_E_FILE_READ = 1062,
    VESK_E_FILE_DELETE = 1063,
    VESK_E_FILE_RENAME = 1064,
    VESK_E_TARGET_EXISTS = 1065,
    VESK_E_TRAY_INFO = 1070,
    VESK_E_AUTH_RANGE = 1080,
    VESK_E_AUTH_NOT_YET = 1081,
    VESK_E_AUTH_EXPIRED = 1082,
    VESK_E_AUTH_COUNT = 1083,
    VESK_E_AUTH_NO_DECRYPT = 1084,
    VESK_E_SERVER_ADDRESS = 1090,
    VESK_E_SERVER_CONNECT = 1091,
    VESK_E_SERVER_SEND = 1092,
    VESK_E_SERVER_RECV = 1093,
    VESK_E_SERVER_COMMAND = 1094,
    VESK_E_SERVER = 1095
};

/* Content ciphers named by driver keys and headers. */
enum {
    VESK_ALG_SEAL = 1,
    VESK_ALG_RC4 = 2,
    VESK_ALG_AES = 3,
    VESK_ALG_SM4 = 4
};

/* Key types: 1 encryption key; any other value is the enterprise key. */
enum {
    VESK_KEY_ENCRYPTION = 1,
    VESK_KEY_ENTERPRISE = 2
};

/* Access rules of headers and user records. */
enum {
    VESK_CHECK_EVERYBODY = 1,
    VESK_CHECK_AUTHOR = 2,
    VESK_CHECK_LEVEL = 4,
    VESK_CHECK_DEPARTMENT = 8
};

/*
 * The identity record shared by the caller and the driver. The library reads
 * only the account name (ANSI, NUL-terminated) and the check mode; every
 * other byte passes through unchanged.
 */
typedef struct UserInfo {
    char accountName[104];
    uint32_t checkMode;
} UserInfo;

/* The logged-in user as the tray program reports it. Zero it before use:
 * texts are copied without a terminator. */
typedef struct TrayUserInfo {
    char accountName[32];
    int32_t secretLevel;
    char departmentName[64];
    int32_t departmentId;
    uint32_t checkMode;
    uint32_t permissionBit11;
    uint32_t permissionBit2;
    uint32_t permissionBit21;
    uint32_t privilegedViewing;
} TrayUserInfo;

/* Decoded header of an encrypted file. Texts are ANSI; time and GUID texts
 * are NUL-terminated, author, holder and department name fill their field
 * without terminator when the header does. */
typedef struct EnFileInfo {
    uint16_t fileType;
    uint16_t fileSubtype;
    char creationTime[32];
    char secondTime[32];
    char author[32];
    char holder[32];
    uint32_t secretLevel;
    char departmentName[64];
    uint32_t department;
    char fileId[48];
    char minorFileId[48];
    uint32_t algorithm;
    uint32_t keyCheckValue;
} EnFileInfo;

typedef struct EnFileInfoEx {
    EnFileInfo info;
    uint32_t checkMode;
    uint32_t validityDays;
} EnFileInfoEx;

/* Authorization record returned by the authorization server. The library
 * sets head to {1, 1, 0} for the file's author; the rest is the server's. */
typedef struct AuthGrant {
    uint32_t head[3];
    uint8_t rest[100];
} AuthGrant;

/* Receives the payload of each driver message (16 bytes into the receive
 * buffer, at most 6200 bytes). The buffer is reused: copy what you keep. */
typedef void (VESK_CALL *ZvekMessageCallback)(void *payload);

/* Result texts (GBK bytes, or UTF-16; size in bytes or UTF-16 units). */
VESK_API void VESK_CALL VeskGetErrInfo(uint32_t code, char *text, int32_t size);
VESK_API void VESK_CALL VeskGetErrInfoW(uint32_t code, wchar16 *text, int32_t size);

/* Driver control commands. */
VESK_API ResultCode VESK_CALL VeskGetStatus(void *buffer, uint32_t size);
VESK_API ResultCode VESK_CALL VeskSuspend(void);
VESK_API ResultCode VESK_CALL VeskResume(void);
VESK_API ResultCode VESK_CALL VeskSetValue(uint32_t value);
VESK_API ResultCode VESK_CALL VeskGetValue(uint32_t *value);
VESK_API ResultCode VESK_CALL VeskSetValueBuf(const void *buffer4096);
VESK_API ResultCode VESK_CALL VeskGetValueBuf(void *buffer4096);
VESK_API ResultCode VESK_CALL VeskIsProcTrust(uint32_t processId, uint32_t *trusted);
VESK_API ResultCode VESK_CALL VeskInsertOnePolicy(const void *policy, uint32_t length);
VESK_API ResultCode VESK_CALL VeskDeleteAllPolicy(uint32_t *value);
VESK_API ResultCode VESK_CALL VeskDelAllKey(void);
VESK_API ResultCode VESK_CALL VeskSetEnMode(uint32_t mode);
VESK_API ResultCode VESK_CALL VeskGetEnMode(uint32_t *mode);
VESK_API ResultCode VESK_CALL VeskSetProcInit(uint32_t value);
VESK_API ResultCode VESK_CALL VeskInsertPotLife(uint32_t value);
VESK_API ResultCode VESK_CALL VeskInsertPidForSetPotLife(uint32_t processId);
VESK_API void VESK_CALL VeskClearRdPath(void);
VESK_API void VESK_CALL VeskClearNotEncPath(void);

/* Keys, trusted processes, user identity. */
VESK_API ResultCode VESK_CALL VeskInsertKey(const uint8_t *key, uint32_t length,
                                            uint32_t keyType, uint32_t algorithm);
VESK_API ResultCode VESK_CALL VeskInsertProc(uint32_t processId, uint32_t processType);
VESK_API ResultCode VESK_CALL VeskInsertUserInfo(const UserInfo *info);
VESK_API ResultCode VESK_CALL VeskGetUserInfo(UserInfo *info);

/* Turns the calling thread into the driver message loop; returns only when
 * it cannot start. */
VESK_API ResultCode VESK_CALL ZvekGetMessage(ZvekMessageCallback callback);

/* Driver service registration. */
VESK_API ResultCode VESK_CALL VeskInstall(void);
VESK_API ResultCode VESK_CALL VeskStart(void);
VESK_API ResultCode VESK_CALL VeskUnInstall(void);

/* Header inspection. */
VESK_API ResultCode VESK_CALL VeskIsEncryptFileExW(const wchar16 *path, uint32_t *encrypted);
VESK_API ResultCode VESK_CALL VeskIsEncryptFileExA(const char *path, uint32_t *encrypted);
VESK_API ResultCode VESK_CALL VeskIsEncryptFileW(const wchar16 *path, uint32_t *encrypted);
VESK_API ResultCode VESK_CALL VeskIsEncryptFileA(const char *path, uint32_t *encrypted);
VESK_API ResultCode VESK_CALL VeskGetFileTypeW(const wchar16 *path, uint32_t *fileType);
VESK_API ResultCode VESK_CALL VeskGetFileTypeA(const char *path, uint32_t *fileType);
VESK_API ResultCode VESK_CALL VeskGetEnFileInfoW(const wchar16 *path, EnFileInfo *info);
VESK_API ResultCode VESK_CALL VeskGetEnFileInfoA(const char *path, EnFileInfo *info);
VESK_API ResultCode VESK_CALL VeskGetEnFileInfoExW(const wchar16 *path, EnFileInfoEx *info);
VESK_API ResultCode VESK_CALL VeskGetEnFileInfoExA(const char *path, EnFileInfoEx *info);

/* Whole-file encryption and decryption; source and destination may be equal. */
VESK_API ResultCode VESK_CALL VeskEncryptFileW(const wchar16 *source, const wchar16 *destination);
VESK_API ResultCode VESK_CALL VeskEncryptFileA(const char *source, const char *destination);
VESK_API ResultCode VESK_CALL VeskDecryptFileW(const wchar16 *source, const wchar16 *destination);
VESK_API ResultCode VESK_CALL VeskDecryptFileA(const char *source, const char *destination);

/* The logged-in user as the tray reports it. */
VESK_API ResultCode VESK_CALL VeskGetUserInfoEx(TrayUserInfo *info);
VESK_API ResultCode VESK_CALL VeskLoginCheck(uint32_t *loggedIn);

/* Access decision for ordinary encrypted files; reserved is not used. */
VESK_API ResultCode VESK_CALL VeskFileCanAccessW(const wchar16 *path, uint32_t reserved);
VESK_API ResultCode VESK_CALL VeskFileCanAccessA(const char *path, uint32_t reserved);

/* Authorization server questions about authorization files. */
VESK_API ResultCode VESK_CALL VeskCanAccessAuthW(const wchar16 *path, const wchar16 *userName,
                                                 uint32_t *status, AuthGrant *grant);
VESK_API ResultCode VESK_CALL VeskCanAccessAuthA(const char *path, const char *userName,
                                                 uint32_t *status, AuthGrant *grant);
VESK_API ResultCode VESK_CALL VeskCertiyAuthW(const wchar16 *path, const wchar16 *userName,
                                              uint32_t *status, AuthGrant *grant);
VESK_API ResultCode VESK_CALL VeskCertiyAuthA(const char *path, const char *userName,
                                              uint32_t *status, AuthGrant *grant);

/* Authorization files. */
VESK_API ResultCode VESK_CALL VeskGenAutFileW(const wchar16 *source, const wchar16 *destination);
VESK_API ResultCode VESK_CALL VeskGenAutFileA(const char *source, const char *destination);
VESK_API ResultCode VESK_CALL VeskGenAutFileForApproveW(const wchar16 *source,
                                                        const wchar16 *destination);
VESK_API ResultCode VESK_CALL VeskGenAutFileForApproveA(const char *source,
                                                        const char *destination);

/* Header field updates. */
VESK_API ResultCode VESK_CALL VeskSetSClassW(const wchar16 *path, uint32_t secretLevel);
VESK_API ResultCode VESK_CALL VeskSetSClassA(const char *path, uint32_t secretLevel);
VESK_API ResultCode VESK_CALL VeskUpdateMinorFileIdW(const wchar16 *path);
VESK_API ResultCode VESK_CALL VeskUpdateMinorFileIdA(const char *path);

/* Path lists sent to the driver. */
VESK_API ResultCode VESK_CALL VeskInsertRdPath(void);
VESK_API ResultCode VESK_CALL VeskInsertNotRdPath(void);
VESK_API ResultCode VESK_CALL VeskInsertNotEncPath(void);

#ifdef __cplusplus
}
#endif

/* Layout checks: these records cross the interface and the driver port. */
#if defined(__cplusplus)
#  define VESK_STATIC_ASSERT(e, m) static_assert(e, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define VESK_STATIC_ASSERT(e, m) _Static_assert(e, m)
#else
#  define VESK_STATIC_ASSERT_CAT2(a, b) a##b
#  define VESK_STATIC_ASSERT_CAT(a, b) VESK_STATIC_ASSERT_CAT2(a, b)
#  define VESK_STATIC_ASSERT(e, m) \
       typedef char VESK_STATIC_ASSERT_CAT(vesk_static_assert_, __LINE__)[(e) ? 1 : -1]
#endif

VESK_STATIC_ASSERT(sizeof(wchar16) == 2, "wchar16 is one UTF-16 unit");
VESK_STATIC_ASSERT(sizeof(UserInfo) == 108, "UserInfo size");
VESK_STATIC_ASSERT(offsetof(UserInfo, checkMode) == 104, "UserInfo.checkMode");
VESK_STATIC_ASSERT(sizeof(TrayUserInfo) == 124, "TrayUserInfo size");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, secretLevel) == 32, "TrayUserInfo.secretLevel");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, departmentName) == 36, "TrayUserInfo.departmentName");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, departmentId) == 100, "TrayUserInfo.departmentId");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, checkMode) == 104, "TrayUserInfo.checkMode");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, permissionBit11) == 108, "TrayUserInfo.permissionBit11");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, permissionBit2) == 112, "TrayUserInfo.permissionBit2");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, permissionBit21) == 116, "TrayUserInfo.permissionBit21");
VESK_STATIC_ASSERT(offsetof(TrayUserInfo, privilegedViewing) == 120, "TrayUserInfo.privilegedViewing");
VESK_STATIC_ASSERT(sizeof(EnFileInfo) == 308, "EnFileInfo size");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, fileSubtype) == 2, "EnFileInfo.fileSubtype");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, creationTime) == 4, "EnFileInfo.creationTime");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, secondTime) == 36, "EnFileInfo.secondTime");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, author) == 68, "EnFileInfo.author");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, holder) == 100, "EnFileInfo.holder");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, secretLevel) == 132, "EnFileInfo.secretLevel");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, departmentName) == 136, "EnFileInfo.departmentName");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, department) == 200, "EnFileInfo.department");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, fileId) == 204, "EnFileInfo.fileId");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, minorFileId) == 252, "EnFileInfo.minorFileId");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, algorithm) == 300, "EnFileInfo.algorithm");
VESK_STATIC_ASSERT(offsetof(EnFileInfo, keyCheckValue) == 304, "EnFileInfo.keyCheckValue");
VESK_STATIC_ASSERT(sizeof(EnFileInfoEx) == 316, "EnFileInfoEx size");
VESK_STATIC_ASSERT(offsetof(EnFileInfoEx, checkMode) == 308, "EnFileInfoEx.checkMode");
VESK_STATIC_ASSERT(offsetof(EnFileInfoEx, validityDays) == 312, "EnFileInfoEx.validityDays");
VESK_STATIC_ASSERT(sizeof(AuthGrant) == 112, "AuthGrant size");
VESK_STATIC_ASSERT(offsetof(AuthGrant, rest) == 12, "AuthGrant.rest");

#endif /* VESK_H */
