// Shell.Application: NameSpace -> ParseName -> Verbs -> Name/DoIt. An item
// pinned to the start menu (a file under "...\User Pinned\StartMenu") offers
// the unpin verb, whose DoIt deletes the pin; other items offer none.
#include <sys/stat.h>

#include <vector>

#include "com_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/machine.h"
#include "kqwin32/paths.h"
#include "kqwin32/record.h"
#include "kqwin32/shell.h"
#include "kqwin32/text.h"

namespace compat::com {

namespace {

// Exposes the host file system through a chain of automation objects. ShellDispatch::NameSpace
// opens an existing directory as a FolderObject, its ParseName returns an Item for an existing
// entry, and the Item's Verbs returns a list that hands out Verb objects. Each object keeps plain
// copies of the paths it needs, so none refers back to its parent. The Automation template gives
// all of them reference counting and QueryInterface.
constexpr std::u16string_view kStartMenuPins = u"\\User Pinned\\StartMenu";

// The verb's name in the shell's language: machine.ini [shell] verb_language.
std::u16string unpin_verb_name() {
    // Any value other than zh, including an absent key, gives the English name.
    if (machine_ini()->text("shell", "verb_language", "en") == "zh") {
        return u"从「开始」菜单解锁";
    }
    return u"Unpin from Start Menu";
}

bool is_start_menu_pin_folder(std::u16string_view folder) {
    return folder.size() >= kStartMenuPins.size() &&
           equal_without_case(folder.substr(folder.size() - kStartMenuPins.size()), kStartMenuPins);
}

// The common IUnknown of the automation objects: each has one interface.
template <class Interface>
class Automation : public Interface {
  public:
    HRESULT QueryInterface(REFIID riid, void **object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        // Only ShellDispatch overrides own_iid, so the other objects answer just IID_IUnknown and
        // are reached through the pointers their parents return.
        if (riid == IID_IUnknown || riid == own_iid()) {
            *object = static_cast<Interface *>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return refs_.add(); }
    // The object deletes itself when the count drops to zero. The protected virtual destructor
    // lets the derived object be destroyed through this base.
    ULONG Release() override {
        ULONG left = refs_.drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    virtual ~Automation() = default;
    // Only the dispatch object is asked for by its id; the others are
    // reached through it.
    virtual const IID &own_iid() const { return IID_IUnknown; }

  private:
    RefCount refs_;
};

class Verb final : public Automation<FolderItemVerb> {
  public:
    Verb(std::u16string name, std::u16string target)
        : name_(std::move(name)), target_(std::move(target)) {}
    HRESULT get_Name(BSTR *pbs) override {
        if (pbs == nullptr) {
            return E_POINTER;
        }
        *pbs = make_bstr(name_);
        return *pbs != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // The call is logged before the delete, so the log shows the attempt even when DeleteFileW
    // fails and E_FAIL is returned.
    HRESULT DoIt() override {
        record(Log::calls, "FolderItemVerb::DoIt", {field(name_), field(target_)});
        return DeleteFileW(target_.c_str()) ? S_OK : E_FAIL;
    }

  private:
    std::u16string name_;
    std::u16string target_;
};

class Verbs final : public Automation<FolderItemVerbs> {
  public:
    explicit Verbs(std::vector<std::u16string> names, std::u16string target)
        : names_(std::move(names)), target_(std::move(target)) {}
    HRESULT get_Count(LONG *plCount) override {
        if (plCount == nullptr) {
            return E_POINTER;
        }
        *plCount = static_cast<LONG>(names_.size());
        return S_OK;
    }
    HRESULT Item(VARIANT index, FolderItemVerb **ppid) override {
        if (ppid == nullptr) {
            return E_POINTER;
        }
        *ppid = nullptr;
        LONG i;
        // Only 32-bit and 16-bit integer indexes are accepted. Any other variant type, strings
        // included, gives E_INVALIDARG.
        if (index.vt == VT_I4) {
            i = index.lVal;
        } else if (index.vt == VT_I2) {
            i = index.iVal;
        } else {
            return E_INVALIDARG;
        }
        // An index out of range is not an error: it gives S_FALSE with a null verb.
        if (i < 0 || static_cast<size_t>(i) >= names_.size()) {
            return S_FALSE;
        }
        *ppid = new Verb(names_[static_cast<size_t>(i)], target_);
        return S_OK;
    }

  private:
    std::vector<std::u16string> names_;
    std::u16string target_;
};

class Item final : public Automation<FolderItem> {
  public:
    Item(std::u16string folder, std::u16string name)
        : folder_(std::move(folder)), name_(std::move(name)) {}
    HRESULT get_Name(BSTR *pbs) override { return give(name_, pbs); }
    HRESULT get_Path(BSTR *pbs) override { return give(path(), pbs); }
    HRESULT Verbs(FolderItemVerbs **ppfic) override {
        if (ppfic == nullptr) {
            return E_POINTER;
        }
        std::vector<std::u16string> names;
        // For items outside a start menu pin folder the list stays empty and its count is 0.
        if (is_start_menu_pin_folder(folder_)) {
            names.push_back(unpin_verb_name());
        }
        *ppfic = new com::Verbs(std::move(names), path());
        return S_OK;
    }

  private:
    std::u16string path() const {
        return folder_ + (folder_.ends_with(u'\\') ? u"" : u"\\") + name_;
    }
    static HRESULT give(const std::u16string &text, BSTR *pbs) {
        if (pbs == nullptr) {
            return E_POINTER;
        }
        *pbs = make_bstr(text);
        return *pbs != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    std::u16string folder_;
    std::u16string name_;
};

class FolderObject final : public Automation<Folder> {
  public:
    explicit FolderObject(std::u16string path) : path_(std::move(path)) {}
    HRESULT get_Title(BSTR *pbs) override {
        if (pbs == nullptr) {
            return E_POINTER;
        }
        size_t cut = path_.find_last_of(u'\\');
        *pbs = make_bstr(cut == std::u16string::npos ? path_ : path_.substr(cut + 1));
        return *pbs != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT ParseName(BSTR bName, FolderItem **ppid) override {
        if (ppid == nullptr) {
            return E_POINTER;
        }
        *ppid = nullptr;
        if (bName == nullptr || SysStringLen(bName) == 0) {
            return E_INVALIDARG;
        }
        std::u16string name(bName, SysStringLen(bName));
        // A name holding a separator would reach outside this folder, so it gives no item.
        if (name.find_first_of(u"\\/") != std::u16string::npos) {
            return S_FALSE;
        }
        auto item = resolve_path(path_ + (path_.ends_with(u'\\') ? u"" : u"\\") + name);
        struct stat st;
        // Uses lstat rather than stat, so a symbolic link counts as present even when its target
        // does not exist.
        if (!item || ::lstat(item->host.c_str(), &st) != 0) {
            return S_FALSE;  // no such item: a null item, as the shell gives
        }
        *ppid = new Item(path_, std::u16string(item->leaf()));
        return S_OK;
    }

  private:
    std::u16string path_;
};

class ShellDispatch final : public Automation<IShellDispatch> {
  public:
    HRESULT NameSpace(VARIANT vDir, Folder **ppsdf) override {
        if (ppsdf == nullptr) {
            return E_POINTER;
        }
        *ppsdf = nullptr;
        // A variant that is not a BSTR is E_INVALIDARG. A path that is missing or is not a
        // directory gives S_FALSE with a null folder.
        if (vDir.vt != VT_BSTR || vDir.bstrVal == nullptr) {
            return E_INVALIDARG;
        }
        auto path = resolve_path(std::u16string_view(vDir.bstrVal, SysStringLen(vDir.bstrVal)));
        struct stat st;
        if (!path || ::stat(path->host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return S_FALSE;
        }
        *ppsdf = new FolderObject(path->win);
        return S_OK;
    }

  protected:
    const IID &own_iid() const override { return IID_IShellDispatch; }
};

}  // namespace

HRESULT create_shell_dispatch(REFIID riid, void **object) {
    return create_object<ShellDispatch>(riid, object);
}

}  // namespace compat::com
