// Windows, message queues and timers: the system's own. The ATL layer keeps
// each window's object in a window property.
#include "kqwin32/windowing.h"

#include "kqwin32/atl.h"
#include "kqwin32/machine.h"
#include "system.h"

using namespace kqsys;

// Messages, class records, creation records, rectangles and points cross by pointer cast, so each
// must match the system's layout. lpCreateParams is checked by offset because a window procedure
// reads it through the lParam of WM_NCCREATE and WM_CREATE.
KQ_SAME_LAYOUT(MSG, sys::MSG);
KQ_SAME_LAYOUT(WNDCLASSW, sys::WNDCLASSW);
KQ_SAME_LAYOUT(WNDCLASSEXW, sys::WNDCLASSEXW);
KQ_SAME_LAYOUT(CREATESTRUCTW, sys::CREATESTRUCTW);
KQ_SAME_FIELD(CREATESTRUCTW, sys::CREATESTRUCTW, lpCreateParams);
KQ_SAME_LAYOUT(RECT, sys::RECT);
KQ_SAME_LAYOUT(POINT, sys::POINT);

namespace {

sys::HWND hw(HWND hwnd) {
    return cast<sys::HWND>(hwnd);
}

// The ATL layer's object of a window, as a property no program uses.
const wchar_t kWindowObject[] = L"kqwin32.object";

}  // namespace

namespace compat {

// A null module name gives the handle of the running executable, not of a DLL.
HINSTANCE program_instance() {
    return cast<HINSTANCE>(sys::GetModuleHandleW(nullptr));
}
DWORD current_thread_id() {
    return sys::GetCurrentThreadId();
}
// Reads back what set_window_object stored; a window that never had the property, or had it
// removed, gives null.
void *window_object(HWND hwnd) {
    return sys::GetPropW(hw(hwnd), kWindowObject);
}
// Null removes the property instead of storing a null value, so no entry is left on the window;
// the system expects each property a program adds to be removed before the window is destroyed.
void set_window_object(HWND hwnd, void *object) {
    if (object) {
        sys::SetPropW(hw(hwnd), kWindowObject, object);
    } else {
        sys::RemovePropW(hw(hwnd), kWindowObject);
    }
}

}  // namespace compat

ATOM RegisterClassW(const WNDCLASSW *lpWndClass) {
    return sys::RegisterClassW(cast<const sys::WNDCLASSW *>(lpWndClass));
}
ATOM RegisterClassExW(const WNDCLASSEXW *lpWndClass) {
    return sys::RegisterClassExW(cast<const sys::WNDCLASSEXW *>(lpWndClass));
}
// lpParam is not read here; the system hands it to the window procedure in the creation record
// during creation, before this call returns.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle,
                     int X, int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
    return cast<HWND>(sys::CreateWindowExW(
        dwExStyle, w(lpClassName), w(lpWindowName), dwStyle, X, Y, nWidth, nHeight, hw(hWndParent),
        cast<sys::HMENU>(hMenu), cast<sys::HINSTANCE>(hInstance), lpParam));
}
BOOL DestroyWindow(HWND hWnd) {
    return sys::DestroyWindow(hw(hWnd));
}
BOOL IsWindow(HWND hWnd) {
    return sys::IsWindow(hw(hWnd));
}
HWND GetDesktopWindow() {
    return cast<HWND>(sys::GetDesktopWindow());
}
// Goes to the LONG-sized call because system.h undefines the pointer-sized macro; the result
// widens back to LONG_PTR.
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
    return sys::GetWindowLongW(hw(hWnd), nIndex);
}
// The new value is converted to the system's LONG before the call, and the previous value widens
// back on return.
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    return sys::SetWindowLongW(hw(hWnd), nIndex, static_cast<sys::LONG>(dwNewLong));
}
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    return sys::GetWindowTextW(hw(hWnd), w(lpString), nMaxCount);
}
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    return sys::SetWindowTextW(hw(hWnd), w(lpString));
}
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    return sys::GetWindowThreadProcessId(hw(hWnd), d(lpdwProcessId));
}
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return sys::DefWindowProcW(hw(hWnd), Msg, wParam, lParam);
}
// The previous procedure goes through fn<> because its parameter types differ only in name.
LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return sys::CallWindowProcW(fn<sys::WNDPROC>(lpPrevWndFunc), hw(hWnd), Msg, wParam, lParam);
}
HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return cast<HWND>(sys::FindWindowW(w(lpClassName), w(lpWindowName)));
}
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    return sys::ShowWindow(hw(hWnd), nCmdShow);
}
BOOL UpdateWindow(HWND hWnd) {
    return sys::UpdateWindow(hw(hWnd));
}
BOOL SetForegroundWindow(HWND hWnd) {
    return sys::SetForegroundWindow(hw(hWnd));
}
HWND GetActiveWindow() {
    return cast<HWND>(sys::GetActiveWindow());
}
HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    return cast<HCURSOR>(sys::LoadCursorW(cast<sys::HINSTANCE>(hInstance), w(lpCursorName)));
}
HMENU LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName) {
    return cast<HMENU>(sys::LoadMenuW(cast<sys::HINSTANCE>(hInstance), w(lpMenuName)));
}
HACCEL LoadAcceleratorsW(HINSTANCE hInstance, LPCWSTR lpTableName) {
    return cast<HACCEL>(sys::LoadAcceleratorsW(cast<sys::HINSTANCE>(hInstance), w(lpTableName)));
}
int TranslateAcceleratorW(HWND hWnd, HACCEL hAccTable, LPMSG lpMsg) {
    return sys::TranslateAcceleratorW(hw(hWnd), cast<sys::HACCEL>(hAccTable),
                                      cast<sys::LPMSG>(lpMsg));
}
// dwInitParam reaches the dialog procedure as the lParam of WM_INITDIALOG; the call runs its own
// message loop until EndDialog and then returns the nResult given to EndDialog.
INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    return sys::DialogBoxParamW(cast<sys::HINSTANCE>(hInstance), w(lpTemplateName), hw(hWndParent),
                                fn<sys::DLGPROC>(lpDialogFunc), dwInitParam);
}
BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
    return sys::EndDialog(hw(hDlg), nResult);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return sys::PostMessageW(hw(hWnd), Msg, wParam, lParam);
}
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return sys::PostThreadMessageW(idThread, Msg, wParam, lParam);
}
// Posts WM_QUIT to the calling thread's queue; GetMessageW returns 0 when it takes that message.
void PostQuitMessage(int nExitCode) {
    sys::PostQuitMessage(nExitCode);
}
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return sys::SendMessageW(hw(hWnd), Msg, wParam, lParam);
}
// Returns nonzero for a message, 0 for WM_QUIT and -1 on failure, so a caller's loop must tell -1
// apart from a message.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    return sys::GetMessageW(cast<sys::LPMSG>(lpMsg), hw(hWnd), wMsgFilterMin, wMsgFilterMax);
}
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    return sys::PeekMessageW(cast<sys::LPMSG>(lpMsg), hw(hWnd), wMsgFilterMin, wMsgFilterMax,
                             wRemoveMsg);
}
BOOL TranslateMessage(const MSG *lpMsg) {
    return sys::TranslateMessage(cast<const sys::MSG *>(lpMsg));
}
LRESULT DispatchMessageW(const MSG *lpMsg) {
    return sys::DispatchMessageW(cast<const sys::MSG *>(lpMsg));
}
// With a non-null lpTimerFunc, the system calls that function instead of posting WM_TIMER; when
// hWnd is null, the returned id is what KillTimer takes.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    return sys::SetTimer(hw(hWnd), nIDEvent, uElapse, fn<sys::TIMERPROC>(lpTimerFunc));
}
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    return sys::KillTimer(hw(hWnd), uIDEvent);
}
UINT RegisterWindowMessageW(LPCWSTR lpString) {
    return sys::RegisterWindowMessageW(w(lpString));
}
