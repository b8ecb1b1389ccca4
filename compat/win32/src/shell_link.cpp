// CLSID_ShellLink: IShellLinkW and IPersistFile over the .lnk text file.
#include <cerrno>
#include <cstring>

#include "com_internal.h"
#include "host_file.h"
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/shell.h"
#include "kqwin32/text.h"

namespace compat::com {

namespace {

// Implements the ShellLink object, which answers both IShellLinkW and IPersistFile and keeps its
// fields in a ShellLinkData. Setters check each value against the limits the text format can
// store, so whatever is set can be saved and read back, and they mark the object dirty. Load reads
// the host file and parses it with parse_shell_link before replacing any field. Save formats the
// fields with format_shell_link and writes them atomically. The remembered file name and the dirty
// flag change only on a successful Load or on a Save that keeps its target.
constexpr size_t kMaxLinkFile = 64 * 1024;

// The value limits of the file format, so that anything set can be saved
// and read back.
bool valid_value(LPCWSTR value, size_t max_units) {
    if (value == nullptr) {
        return false;
    }
    // Reads at most max_units + 1 units, so an over-long value is found without scanning to its
    // end. With max_units 259, a 300-unit value stops at 260 and is refused.
    size_t n = u16nlen(value, max_units + 1);
    if (n > max_units) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // CR and LF would end the value's line in the saved file, so they are refused.
        if (value[i] == u'\r' || value[i] == u'\n') {
            return false;
        }
    }
    return true;
}

// For abcdef and cch 4 the output is abc plus a NUL. A null buffer, or a cch of zero or less, is
// E_INVALIDARG and writes nothing.
HRESULT copy_out(const std::u16string &value, LPWSTR out, int cch) {
    if (out == nullptr || cch <= 0) {
        return E_INVALIDARG;
    }
    // Too small a buffer gets the start of the text, as the shell does.
    size_t n = std::min(value.size(), static_cast<size_t>(cch) - 1);
    std::memcpy(out, value.data(), n * sizeof(char16_t));
    out[n] = 0;
    return S_OK;
}

HRESULT last_error_result() {
    return HRESULT_FROM_WIN32(GetLastError());
}

class ShellLink final : public IShellLinkW, public IPersistFile {
  public:
    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IShellLinkW) {
            *object = static_cast<IShellLinkW *>(this);
        } else if (riid == IID_IPersistFile) {
            *object = static_cast<IPersistFile *>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return refs_.add(); }
    ULONG Release() override {
        ULONG left = refs_.drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // --- IShellLinkW ---
    HRESULT GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW *pfd, DWORD fFlags) override {
        if ((fFlags & ~(SLGP_SHORTPATH | SLGP_UNCPRIORITY | SLGP_RAWPATH)) != 0) {
            return E_INVALIDARG;
        }
        HRESULT hr = copy_out(data_.path, pszFile, cch);
        if (FAILED(hr)) {
            return hr;
        }
        if (pfd != nullptr) {
            // The find data is zeroed first, so only cFileName is filled. Because it is capped at
            // MAX_PATH - 1 units, a NUL always follows it.
            std::memset(pfd, 0, sizeof *pfd);
            std::u16string_view leaf = data_.path;
            size_t cut = leaf.find_last_of(u"\\/");
            if (cut != std::u16string_view::npos) {
                leaf.remove_prefix(cut + 1);
            }
            size_t n = std::min(leaf.size(), size_t{MAX_PATH - 1});
            std::memcpy(pfd->cFileName, leaf.data(), n * sizeof(char16_t));
        }
        // With no path set the empty string is still written, and S_FALSE tells the caller there
        // is none.
        return data_.path.empty() ? S_FALSE : S_OK;
    }
    HRESULT GetDescription(LPWSTR pszName, int cch) override {
        return copy_out(data_.description, pszName, cch);
    }
    HRESULT SetDescription(LPCWSTR pszName) override {
        return set(data_.description, pszName, INFOTIPSIZE - 1);
    }
    HRESULT GetWorkingDirectory(LPWSTR pszDir, int cch) override {
        return copy_out(data_.working_directory, pszDir, cch);
    }
    HRESULT SetWorkingDirectory(LPCWSTR pszDir) override {
        return set(data_.working_directory, pszDir, MAX_PATH - 1);
    }
    HRESULT GetArguments(LPWSTR pszArgs, int cch) override {
        return copy_out(data_.arguments, pszArgs, cch);
    }
    HRESULT SetArguments(LPCWSTR pszArgs) override {
        return set(data_.arguments, pszArgs, INFOTIPSIZE - 1);
    }
    HRESULT GetShowCmd(int *piShowCmd) override {
        if (piShowCmd == nullptr) {
            return E_POINTER;
        }
        *piShowCmd = data_.show_cmd;
        return S_OK;
    }
    HRESULT SetShowCmd(int iShowCmd) override {
        // The same range parse_shell_link accepts for ShowCmd, so any value set here survives a
        // save and reload.
        if (iShowCmd < 0 || iShowCmd > 11) {
            return E_INVALIDARG;
        }
        data_.show_cmd = iShowCmd;
        dirty_ = true;
        return S_OK;
    }
    HRESULT GetIconLocation(LPWSTR pszIconPath, int cch, int *piIcon) override {
        if (piIcon == nullptr) {
            return E_POINTER;
        }
        HRESULT hr = copy_out(data_.icon_location, pszIconPath, cch);
        if (SUCCEEDED(hr)) {
            *piIcon = data_.icon_index;
        }
        return hr;
    }
    HRESULT SetIconLocation(LPCWSTR pszIconPath, int iIcon) override {
        // Matches the IconIndex range of the file format. The index changes only if the icon path
        // is also accepted.
        if (iIcon < -65535 || iIcon > 65535) {
            return E_INVALIDARG;
        }
        HRESULT hr = set(data_.icon_location, pszIconPath, MAX_PATH - 1);
        if (SUCCEEDED(hr)) {
            data_.icon_index = iIcon;
        }
        return hr;
    }
    HRESULT SetPath(LPCWSTR pszFile) override { return set(data_.path, pszFile, MAX_PATH - 1); }

    // --- IPersistFile ---
    HRESULT GetClassID(CLSID *pClassID) override {
        if (pClassID == nullptr) {
            return E_POINTER;
        }
        *pClassID = CLSID_ShellLink;
        return S_OK;
    }
    HRESULT IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) override {
        if (pszFileName == nullptr) {
            return E_INVALIDARG;
        }
        // Refuses any bit above the low byte, and refuses the two lowest bits when both are set
        // together.
        if ((dwMode & ~DWORD{0xFF}) != 0 || (dwMode & 0x3) == 0x3) {
            return E_INVALIDARG;
        }
        auto path = resolve_path(pszFileName);
        if (!path) {
            return last_error_result();
        }
        std::string text;
        int err = read_host_file(path->host, kMaxLinkFile, text);
        if (err != 0) {
            // An over-size file is reported as E_FAIL. Other read errors are mapped from errno to
            // a Win32 code.
            return err == EFBIG ? E_FAIL
                                : HRESULT_FROM_WIN32(win32_error_from_errno(err, path->host));
        }
        ShellLinkData loaded;
        if (!parse_shell_link(text, loaded)) {
            return E_FAIL;
        }
        // Parsing into a separate object first means a bad file leaves the current fields, file
        // name and dirty flag as they were.
        data_ = std::move(loaded);
        file_ = path->win;
        dirty_ = false;
        return S_OK;
    }
    HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) override {
        // A null name saves to the remembered file. With no file remembered the name is empty and
        // the call fails.
        std::u16string name = pszFileName != nullptr ? std::u16string(pszFileName) : file_;
        if (name.empty()) {
            return E_INVALIDARG;
        }
        auto path = resolve_path(name);
        if (!path) {
            return last_error_result();
        }
        if (refuse_read_only(*path, "IPersistFile::Save")) {
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        }
        int err = write_host_file_atomic(path->host, format_shell_link(data_));
        if (err != 0) {
            return HRESULT_FROM_WIN32(win32_error_from_errno(err, path->host));
        }
        record(Log::calls, "IPersistFile::Save", {field(path->win), field(data_.path)});
        // Saving under another name without fRemember writes a copy and leaves the remembered file
        // and the dirty flag untouched.
        if (pszFileName == nullptr || fRemember) {
            file_ = path->win;
            dirty_ = false;
        }
        return S_OK;
    }
    HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
    HRESULT GetCurFile(LPOLESTR *ppszFileName) override {
        if (ppszFileName == nullptr) {
            return E_POINTER;
        }
        // A copy is allocated even when no file is remembered, and S_FALSE marks the empty name.
        // The caller frees the copy with CoTaskMemFree.
        auto *copy = static_cast<LPOLESTR>(CoTaskMemAlloc((file_.size() + 1) * sizeof(char16_t)));
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(copy, file_.c_str(), (file_.size() + 1) * sizeof(char16_t));
        *ppszFileName = copy;
        return file_.empty() ? S_FALSE : S_OK;
    }

  private:
    ~ShellLink() = default;

    // Shared by every string setter: the slot and the dirty flag change only when the value passes
    // valid_value.
    HRESULT set(std::u16string &slot, LPCWSTR value, size_t max_units) {
        if (!valid_value(value, max_units)) {
            return E_INVALIDARG;
        }
        slot = value;
        dirty_ = true;
        return S_OK;
    }

    RefCount refs_;
    ShellLinkData data_;
    std::u16string file_;
    bool dirty_ = false;
};

}  // namespace

HRESULT create_shell_link(REFIID riid, void **object) {
    return create_object<ShellLink>(riid, object);
}

}  // namespace compat::com
