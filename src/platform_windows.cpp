// Windows' desktop through its own calls: the browser by ShellExecuteW with the URL as its own
// parameter (no command line is built), the stop dialog as a task dialog with the one button,
// the failure alert as a message box.
#include <windows.h>
// windows.h first: these two read its types.
#include <commctrl.h>
#include <fmt/format.h>
#include <objbase.h>
#include <shellapi.h>

#include "lib/fs/win32.hpp"
#include "src/platform.hpp"

namespace vesnaro::launcher {

namespace {

const wchar_t kStopTitle[] = L"Vesnaro 本地播放";
const wchar_t kFailureTitle[] = L"Vesnaro 本地播放启动失败";
const char kStopText[] = "本地播放服务正在运行。\n关闭游戏网页不会停止服务。\n";
const wchar_t kStopButton[] = L"停止服务";
constexpr int kStopButtonId = 1000;

struct StopDialogState {
  const Context* stop;
  bool closedByStop = false;
};

// The dialog's timer ticks about every 200 ms; a stop raised elsewhere closes the dialog at the
// next tick, as killing the dialog's program does on the other systems.
HRESULT CALLBACK onStopDialogEvent(HWND window, UINT event, WPARAM, LPARAM, LONG_PTR data) {
  auto* state = reinterpret_cast<StopDialogState*>(data);
  if (event == TDN_TIMER && state->stop->isDone() && !state->closedByStop) {
    state->closedByStop = true;
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return S_OK;
}

}  // namespace

Status openBrowser(std::string_view url) {
  // The shell may hand the URL to a COM handler, which wants COM on the calling thread; a thread
  // that has it already keeps its own.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring target = fs::win32::toWide(url);
  // ShellExecuteW answers a value above 32 on success, an error number at or below it.
  auto answer = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (answer > 32) return {};
  return Error::make(fmt::format("ShellExecuteW: error {}", answer));
}

Status stopDialog(const Context& stop, std::string_view url) {
  if (stop.isDone()) return *stop.err();
  std::wstring text = fs::win32::toWide(std::string(kStopText) + std::string(url));
  TASKDIALOG_BUTTON button{kStopButtonId, kStopButton};
  StopDialogState state{&stop};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.dwFlags = TDF_CALLBACK_TIMER | TDF_ALLOW_DIALOG_CANCELLATION;
  config.pszWindowTitle = kStopTitle;
  config.pszContent = text.c_str();
  config.cButtons = 1;
  config.pButtons = &button;
  config.nDefaultButton = kStopButtonId;
  config.pfCallback = onStopDialogEvent;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&state);
  int pressed = 0;
  HRESULT shown = ::TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
  if (FAILED(shown)) {
    return Error::make(
        fmt::format("TaskDialogIndirect: error 0x{:08x}", static_cast<unsigned long>(shown)));
  }
  // The other systems report a dialog ended by the stop as its killed program.
  if (state.closedByStop) return Error::make("signal: killed");
  return {};  // the button, Esc or the close box: each stops the service
}

void showError(std::string_view message) {
  std::wstring text = fs::win32::toWide(message);
  ::MessageBoxW(nullptr, text.c_str(), kFailureTitle,
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TASKMODAL);
}

}  // namespace vesnaro::launcher
