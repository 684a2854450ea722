// The Windows stand-in: the kernel and user-interface calls the library and
// the host use, with their Windows names, argument orders and error codes,
// implemented on POSIX. Every Windows path is mapped under one folder, the
// stand-in root (see LMSWin_GetRoot).
//
// All declarations here are our own; only what the callers need is present.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define LMSWIN_API extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Types
typedef int BOOL;
typedef int INT;
typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef uint16_t ATOM;
typedef char CHAR;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef DWORD LCID;
typedef DWORD LCTYPE;
typedef LONG LSTATUS;
typedef DWORD REGSAM;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* HINSTANCE;
typedef void* HGDIOBJ;
typedef void* HBRUSH;
typedef void* HCURSOR;
typedef void* HICON;
typedef void* HMENU;
typedef struct LMSWinKey_* HKEY;
typedef struct LMSWinWindow_* HWND;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef intptr_t (*FARPROC)(void);
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef DWORD (*LPTHREAD_START_ROUTINE)(void*);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// ---------------------------------------------------------------------------
// Error codes
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_IO_PENDING 997L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_KEY_DELETED 1018L
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L

LMSWIN_API DWORD GetLastError(void);
LMSWIN_API void SetLastError(DWORD error);
// number * numerator / denominator with a 64-bit product, rounded half away
// from zero; -1 for a zero denominator or a result outside 32 bits.
LMSWIN_API int MulDiv(int number, int numerator, int denominator);

// ---------------------------------------------------------------------------
// Modules
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

LMSWIN_API HMODULE LoadLibraryA(const char* fileName);
LMSWIN_API HMODULE LoadLibraryExA(const char* fileName, HANDLE reserved, DWORD flags);
LMSWIN_API BOOL FreeLibrary(HMODULE module);
LMSWIN_API FARPROC GetProcAddress(HMODULE module, const char* procName);
LMSWIN_API HMODULE GetModuleHandleA(const char* moduleName);
LMSWIN_API DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size);
LMSWIN_API UINT GetSystemDirectoryA(char* buffer, UINT size);

// ---------------------------------------------------------------------------
// Environment (an emulated table; the real process environment is never
// changed)
LMSWIN_API DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size);
LMSWIN_API BOOL SetEnvironmentVariableA(const char* name, const char* value);
LMSWIN_API int _putenv(const char* assignment);

// ---------------------------------------------------------------------------
// Registry
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

LMSWIN_API LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM desired, HKEY* result);
LMSWIN_API LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                                REGSAM desired, const SECURITY_ATTRIBUTES* security, HKEY* result,
                                DWORD* disposition);
LMSWIN_API LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                                 DWORD* dataSize);
LMSWIN_API LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                               DWORD dataSize);
LMSWIN_API LONG RegDeleteValueA(HKEY key, const char* valueName);
LMSWIN_API LONG RegDeleteKeyA(HKEY key, const char* subKey);
LMSWIN_API LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                              DWORD* classSize, FILETIME* lastWriteTime);
// Values in the order they were first set. The name buffer's size counts
// the terminator; the data is written as RegQueryValueExA writes it.
LMSWIN_API LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type,
                              BYTE* data, DWORD* dataSize);
LMSWIN_API LONG RegCloseKey(HKEY key);

// ---------------------------------------------------------------------------
// Version information, OS version and locale
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};

#define VER_PLATFORM_WIN32_NT 2

LMSWIN_API DWORD GetFileVersionInfoSizeA(const char* fileName, DWORD* handle);
LMSWIN_API BOOL GetFileVersionInfoA(const char* fileName, DWORD handle, DWORD size, void* data);
LMSWIN_API BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* length);
LMSWIN_API BOOL GetVersionExA(OSVERSIONINFOA* info);

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_NOUSEROVERRIDE 0x80000000u
#define LOCALE_SISO639LANGNAME 0x0059
#define LOCALE_SISO3166CTRYNAME 0x005A

LMSWIN_API LCID GetUserDefaultLCID(void);
LMSWIN_API int GetLocaleInfoA(LCID locale, LCTYPE type, char* data, int size);

// ---------------------------------------------------------------------------
// Files and folders
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFFu)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFFu)
#define INVALID_SET_FILE_POINTER ((DWORD)0xFFFFFFFFu)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400  // a symbolic link (never also a folder here)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u  // a symbolic link at the path is not followed
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

LMSWIN_API BOOL CreateDirectoryA(const char* path, const SECURITY_ATTRIBUTES* security);
LMSWIN_API BOOL RemoveDirectoryA(const char* path);
LMSWIN_API DWORD GetFileAttributesA(const char* path);
LMSWIN_API BOOL DeleteFileA(const char* path);
LMSWIN_API HANDLE CreateFileA(const char* path, DWORD access, DWORD shareMode, const SECURITY_ATTRIBUTES* security,
                              DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
LMSWIN_API BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
LMSWIN_API BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
LMSWIN_API DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
LMSWIN_API DWORD GetFileSize(HANDLE file, DWORD* sizeHigh);
LMSWIN_API BOOL SetEndOfFile(HANDLE file);
LMSWIN_API BOOL FlushFileBuffers(HANDLE file);
LMSWIN_API BOOL CloseHandle(HANDLE object);
LMSWIN_API DWORD GetTempPathA(DWORD size, char* buffer);
// unique 0: a new file with a random name, created exclusively (0600);
// answers the number used, 0 on failure.
LMSWIN_API UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* tempFileName);
LMSWIN_API BOOL GetDiskFreeSpaceA(const char* rootPath, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                  DWORD* freeClusters, DWORD* totalClusters);
// Tests: the free space GetDiskFreeSpaceA reports (0: the volume's own).
LMSWIN_API void LMSWin_SetFreeSpaceForTesting(uint64_t bytes);
// Overlapped requests complete at once here; this answers the count of the
// finished request (FALSE with its error when it failed). Never waits.
LMSWIN_API BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);

// Renames a file (rename(2): atomic, also over an existing target with
// MOVEFILE_REPLACE_EXISTING). A source or target that someone holds open
// without FILE_SHARE_DELETE is not moved (ERROR_SHARING_VIOLATION).
#define MOVEFILE_REPLACE_EXISTING 0x00000001
LMSWIN_API BOOL MoveFileExA(const char* existingName, const char* newName, DWORD flags);

// Folder search. The pattern is "folder\*" (every entry, "." and ".."
// among them) or a path without wildcards (that item alone). Entries are
// described with lstat semantics: a symbolic link has
// FILE_ATTRIBUTE_REPARSE_POINT and is never reported as a folder.
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;  // the later of the access and modification times
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
LMSWIN_API HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
LMSWIN_API BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
LMSWIN_API BOOL FindClose(HANDLE find);

// ---------------------------------------------------------------------------
// Threads, events, mutexes and waits
#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 259
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

LMSWIN_API HANDLE CreateThread(const SECURITY_ATTRIBUTES* security, size_t stackSize, LPTHREAD_START_ROUTINE start,
                               void* parameter, DWORD flags, DWORD* threadId);
LMSWIN_API DWORD ResumeThread(HANDLE thread);
LMSWIN_API BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
LMSWIN_API DWORD GetCurrentThreadId(void);
LMSWIN_API HANDLE GetCurrentThread(void);
LMSWIN_API DWORD GetCurrentProcessId(void);
LMSWIN_API HANDLE CreateEventA(const SECURITY_ATTRIBUTES* security, BOOL manualReset, BOOL initialState,
                               const char* name);
LMSWIN_API BOOL SetEvent(HANDLE event);
LMSWIN_API BOOL ResetEvent(HANDLE event);
LMSWIN_API HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* security, BOOL initialOwner, const char* name);
LMSWIN_API BOOL ReleaseMutex(HANDLE mutex);
LMSWIN_API DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
LMSWIN_API void Sleep(DWORD milliseconds);
LMSWIN_API DWORD SleepEx(DWORD milliseconds, BOOL alertable);
LMSWIN_API void OutputDebugStringA(const char* text);

// ---------------------------------------------------------------------------
// Windows and message queues
struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  const char* lpszMenuName;
  const char* lpszClassName;
};

struct CREATESTRUCTA {
  void* lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  const char* lpszName;
  const char* lpszClass;
  DWORD dwExStyle;
};

#define CS_DBLCLKS 0x0008
#define WS_POPUP 0x80000000u
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define WHITE_BRUSH 0
#define IDC_ARROW ((const char*)(uintptr_t)32512)
#define HWND_MESSAGE_ONLY_THREAD ((HWND)(intptr_t)-1)

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_TIMER 0x0113
#define WM_USER 0x0400

LMSWIN_API ATOM RegisterClassA(const WNDCLASSA* windowClass);
LMSWIN_API BOOL UnregisterClassA(const char* className, HINSTANCE instance);
LMSWIN_API HWND CreateWindowExA(DWORD exStyle, const char* className, const char* windowName, DWORD style, int x,
                                int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                void* param);
LMSWIN_API BOOL DestroyWindow(HWND window);
LMSWIN_API BOOL IsWindow(HWND window);
LMSWIN_API LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LMSWIN_API LONG_PTR GetWindowLongPtrA(HWND window, int index);
LMSWIN_API LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LMSWIN_API DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);
// The desktop as a dialog's owner: a fixed value no window call accepts.
LMSWIN_API HWND GetDesktopWindow(void);
LMSWIN_API BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LMSWIN_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
LMSWIN_API LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LMSWIN_API BOOL PeekMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
LMSWIN_API BOOL GetMessageA(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
// Waits at most timeoutMs until a message arrives in the calling thread's
// queue or one of its timers falls due (a host's run loop sleeps here).
LMSWIN_API BOOL LMSWin_WaitForMessage(DWORD timeoutMs);
// Window timers (no timer procedure): WM_TIMER with wParam = the id.
LMSWIN_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, void* timerProc);
LMSWIN_API BOOL KillTimer(HWND window, UINT_PTR id);
LMSWIN_API BOOL TranslateMessage(const MSG* msg);
LMSWIN_API LRESULT DispatchMessageA(const MSG* msg);
LMSWIN_API void PostQuitMessage(int exitCode);
LMSWIN_API HGDIOBJ GetStockObject(int object);
LMSWIN_API HCURSOR LoadCursorA(HINSTANCE instance, const char* cursorName);

// ---------------------------------------------------------------------------
// Dialogs and message boxes (recorders answered by a scripted responder)
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ICONEXCLAMATION 0x00000030u
#define IDOK 1
#define IDCANCEL 2

LMSWIN_API int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
LMSWIN_API INT_PTR DialogBoxParamA(HINSTANCE instance, const char* templateName, HWND parent, DLGPROC dialogProc,
                                   LPARAM initParam);
// Dialog items. A dialog's items exist while LMSWin_RunDialog plays it;
// the calls answer 0 / FALSE / null for anything else.
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
LMSWIN_API HWND GetDlgItem(HWND dialog, int id);
LMSWIN_API BOOL SetDlgItemTextA(HWND dialog, int id, const char* text);
// Copies at most maxCount - 1 characters and a NUL; the characters copied.
LMSWIN_API UINT GetDlgItemTextA(HWND dialog, int id, char* text, int maxCount);
// Gives an item of a played dialog the focus; the item that had it.
LMSWIN_API HWND SetFocus(HWND window);
LMSWIN_API BOOL EndDialog(HWND dialog, INT_PTR result);

// ---------------------------------------------------------------------------
// The stand-in's own controls (used by the command-line host and tests)

// The stand-in root: LMS_ROOT when set (absolute), else
// $XDG_DATA_HOME/lumaro, else ~/.local/share/lumaro; created 0700. The text
// stays valid until the calling thread asks again.
LMSWIN_API const char* LMSWin_GetRoot(void);
// Switches to another root (null: back to the default). Forgets the
// emulated environment (re-seeded on next use). FALSE for a relative path
// or a root that cannot be created.
LMSWIN_API BOOL LMSWin_SetRoot(const char* posixPath);
// Windows path -> POSIX path under the root ("X:\a\b" -> <root>/drive_x/a/b,
// "Z:\a" -> "/a"). FALSE (and the last error) for a path without a drive,
// a ".." segment, or an output buffer too small.
LMSWIN_API BOOL LMSWin_MapPath(const char* windowsPath, char* out, size_t outSize);
// POSIX path -> Windows path (<root>/drive_x/... -> "X:\...", any other
// absolute path -> "Z:\...").
LMSWIN_API BOOL LMSWin_UnmapPath(const char* posixPath, char* out, size_t outSize);

// Forgets the emulated environment; the next use seeds it again.
LMSWIN_API void LMSWin_ResetEnvironment(void);

// The record GetVersionExA answers (default: platform 2, 5.1, build 2600,
// no service pack).
LMSWIN_API void LMSWin_SetVersionInfo(DWORD major, DWORD minor, DWORD build, DWORD platformId,
                                      const char* servicePack);
// The user's locale (lcid 0 / iso639 null: back to the locale taken from
// LC_ALL, LC_MESSAGES or LANG).
LMSWIN_API void LMSWin_SetUserLocale(uint32_t lcid, const char* iso639);

// Message boxes: the responder answers each call (null: always IDOK).
typedef int (*LMSWinMessageBoxResponder)(void* context, const char* text, const char* caption, UINT type);
LMSWIN_API void LMSWin_SetMessageBoxResponder(LMSWinMessageBoxResponder responder, void* context);
LMSWIN_API size_t LMSWin_MessageBoxCount(void);
LMSWIN_API const char* LMSWin_MessageBoxText(size_t index);
LMSWIN_API const char* LMSWin_MessageBoxCaption(size_t index);
LMSWIN_API UINT LMSWin_MessageBoxType(size_t index);

// Dialogs: the responder answers DialogBoxParamA for (module, template);
// without one every template is missing (-1). modulePath is the module's
// Windows path; an integer template name arrives as "#<number>".
typedef INT_PTR (*LMSWinDialogResponder)(void* context, HMODULE module, const char* modulePath,
                                         const char* templateName, DLGPROC dialogProc, LPARAM initParam);
LMSWIN_API void LMSWin_SetDialogResponder(LMSWinDialogResponder responder, void* context);
LMSWIN_API size_t LMSWin_DialogCount(void);
LMSWIN_API const char* LMSWin_DialogTemplate(size_t index);
LMSWIN_API const char* LMSWin_DialogModulePath(size_t index);
LMSWIN_API INT_PTR LMSWin_DialogResult(size_t index);

// Playing a dialog for a responder: the template's items (id and initial
// text) live in memory, the dialog procedure gets WM_INITDIALOG (lParam =
// initParam), then the driver acts as the user: it reads and writes item
// texts and presses buttons (LMSWin_DialogPress sends WM_COMMAND with the
// item id). The result is what the procedure gave EndDialog; a dialog the
// driver leaves open is cancelled (IDCANCEL pressed, else 0).
typedef struct {
  int id;
  const char* text;
} LMSWinDialogItem;
typedef void (*LMSWinDialogDriver)(void* context, HWND dialog);
LMSWIN_API INT_PTR LMSWin_RunDialog(DLGPROC dialogProc, LPARAM initParam, const LMSWinDialogItem* items,
                                    size_t count, LMSWinDialogDriver driver, void* context);
LMSWIN_API BOOL LMSWin_DialogPress(HWND dialog, int id);
// The id of the item that has the focus (0 when none).
LMSWIN_API int LMSWin_DialogFocus(HWND dialog);

// Debug output (OutputDebugStringA); the most recent 4096 texts are kept.
LMSWIN_API size_t LMSWin_DebugOutputCount(void);
LMSWIN_API const char* LMSWin_DebugOutputText(size_t index);

// Clears the message-box, dialog and debug-output records (responders stay).
LMSWIN_API void LMSWin_ClearRecorders(void);
