#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/tasklist.hpp"
#include "platform/windows/win_text.hpp"

namespace velkar::platform {
namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

// The process table answers directly; tasklist is asked only about a process
// that exists but can't be opened (another user's, a protected one), where
// the API alone can't tell a live process from one that has ended.
bool isProcessRunning(int pid) {
    if (pid <= 0) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h) {
        // Ended but still referenced by a handle somewhere: not running.
        bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
        CloseHandle(h);
        return running;
    }
    if (GetLastError() == ERROR_INVALID_PARAMETER) return false;  // no such process
    return isProcessRunningWindows(pid);
}

std::optional<std::string> processProgramName(int pid) {
    if (pid <= 0) return std::nullopt;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return std::nullopt;
    std::wstring path(32768, L'\0');
    DWORD n = static_cast<DWORD>(path.size());
    const bool ok = QueryFullProcessImageNameW(h, 0, path.data(), &n);
    CloseHandle(h);
    if (!ok || n == 0) return std::nullopt;
    path.resize(n);
    return win::narrow(path.substr(path.find_last_of(L"\\/") + 1));
}

namespace {

// The user SID of a process's token; empty when it can't be read.
std::string tokenUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    std::string out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
        const DWORD len = GetLengthSid(user->User.Sid);
        out.assign(static_cast<const char*>(user->User.Sid), len);
    }
    CloseHandle(token);
    return out;
}

}  // namespace

bool processIsOurUser(int pid) {
    if (pid <= 0) return false;
    static const std::string ours = tokenUser(GetCurrentProcess());
    if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid))) {
        const std::string theirs = tokenUser(h);
        CloseHandle(h);
        if (!theirs.empty() && !ours.empty()) return theirs == ours;
    }
    // An elevated process of ours hides its token: its session tells.
    DWORD mine = 0, theirs = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &mine) &&
           ProcessIdToSessionId(static_cast<DWORD>(pid), &theirs) && mine == theirs;
}

std::optional<std::string> findProgram(const std::string& name) {
    wchar_t buf[MAX_PATH];
    DWORD n = SearchPathW(nullptr, win::widen(name).c_str(), L".exe", MAX_PATH, buf, nullptr);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return win::narrow(std::wstring(buf, n));
}

std::optional<CommandResult> runCommand(const std::string& program, const std::vector<std::string>& args,
                                        const util::Context& ctx) {
    std::wstring cmd = quoteArg(win::widen(program));
    for (const auto& a : args) cmd += L" " + quoteArg(win::widen(a));

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle rd, wr;
    if (!CreatePipe(&rd.h, &wr.h, &sa, 0)) return std::nullopt;
    SetHandleInformation(rd.h, HANDLE_FLAG_INHERIT, 0);

    // The pipe's write end is the only handle the child inherits, whatever
    // else of ours happens to be inheritable (sockets are, by default).
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return std::nullopt;
    HANDLE inherit[] = {wr.h};
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = wr.h;
    si.StartupInfo.hStdInput = nullptr;
    si.StartupInfo.hStdError = nullptr;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // No console window flashes up for the check.
    BOOL started =
        CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                       nullptr, nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
    if (!started) return std::nullopt;
    auto proc = std::make_shared<Handle>(pi.hProcess);
    Handle thread{pi.hThread};
    CloseHandle(wr.h);
    wr.h = nullptr;

    // Ending the child closes its end of the pipe, which ends the read below.
    auto cancelled = ctx.onCancel([proc] { TerminateProcess(proc->h, 1); });
    CommandResult r;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(rd.h, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
    WaitForSingleObject(proc->h, INFINITE);
    DWORD code = 0;
    r.exitStatus = GetExitCodeProcess(proc->h, &code) ? static_cast<int>(code) : -1;
    return r;
}

int usableProcessors() {
    DWORD_PTR mine = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) || mine == 0)
        return std::max(1, static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
    int n = 0;
    for (; mine; mine &= mine - 1) ++n;
    return n;
}

}  // namespace velkar::platform
