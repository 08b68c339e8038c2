/* IIS's sites from its applicationHost.config, read with the system's XML reader (XmlLite, loaded from
 * System32 only): each site with its bindings, and its applications' virtual directories with their physical
 * folders, environment variables expanded. Document type definitions are refused and the depth is bounded,
 * so the file cannot make the reader fetch or expand anything. */
#include <windows.h>

#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <memory>

#include "nox_utf16.h"
#include "windows_host.h"

namespace asset_collection {
namespace live {
namespace {

// Reads the configuration in one forward pass over XML held in memory, keeping a stack of element
// names so that each element is judged by where it stands. A site element opens a new entry in the
// output, and the elements below it fill that entry through a pointer; an application leaves its
// path behind for the virtual directories inside it. Binding strings and virtual paths are taken
// apart and joined by small helpers. A failure returns false with a reason, and sites appended
// before it stay in the output.
template <typename T>
struct ComRelease {
    void operator()(T *p) const {
        if (p != nullptr) p->Release();
    }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

typedef HRESULT(WINAPI *CreateXmlReaderFn)(REFIID, void **, IMalloc *);

CreateXmlReaderFn xml_reader_factory() {
    // The static runs the load once, even with several threads calling, and remembers a failure
    // too. The library is not freed, since the returned pointer leads into it.
    static const CreateXmlReaderFn fn = [] {
        HMODULE lib = LoadLibraryExW(L"xmllite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return lib != nullptr ? reinterpret_cast<CreateXmlReaderFn>(
                                    reinterpret_cast<void *>(GetProcAddress(lib, "CreateXmlReader")))
                              : nullptr;
    }();
    return fn;
}

std::string utf8_of(const wchar_t *w, UINT len) {
    std::string out;
    // A null pointer or text that cannot be converted gives an empty string, so callers cannot
    // tell it from an empty value.
    if (w != nullptr && !nox::to_utf8(std::wstring_view(w, len), &out)) out.clear();
    return out;
}

// "*:80:www.example.com", "[::1]:8080:", "192.0.2.5:443:" -> address, port, host. Other protocols' forms
// ("808:*" of net.tcp) keep their text in address and have no port.
void parse_binding(const std::string &protocol, const std::string &info, IisBinding *b) {
    b->protocol = protocol;
    const bool web = protocol == "http" || protocol == "https";
    size_t addr_end;
    // An IPv6 address has colons of its own, so the split is looked for after the bracket: in
    // "[::1]:8080:" the bracket closes at 4 and addr_end is 5.
    if (!info.empty() && info.front() == '[') {
        const size_t close = info.find(']');
        addr_end = close == std::string::npos ? std::string::npos : close + 1;
    } else {
        addr_end = info.find(':');
    }
    // Without a colon right after the address there is no port to split off, and the whole text is
    // kept.
    if (!web || addr_end == std::string::npos || addr_end >= info.size() || info[addr_end] != ':') {
        b->address = info;
        return;
    }
    b->address = info.substr(0, addr_end);
    const size_t port_end = info.find(':', addr_end + 1);
    const std::string port = info.substr(
        addr_end + 1, port_end == std::string::npos ? std::string::npos : port_end - addr_end - 1);
    uint32_t v = 0;
    // Five digits reach at most 99999, so v cannot overflow while ok holds; "65536" and "8a" both
    // end as port 0.
    bool ok = !port.empty() && port.size() <= 5;
    for (const char c : port) {
        if (c < '0' || c > '9') ok = false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    b->port = ok && v > 0 && v <= 65535 ? v : 0;
    if (port_end != std::string::npos) b->host = info.substr(port_end + 1);
}

std::string join_virtual(const std::string &app, const std::string &dir) {
    std::string a = app.empty() ? "/" : app;
    if (dir.empty() || dir == "/") return a;
    // Dropping the slash avoids a doubled one: "/" with "/img" gives "/img", and "/shop" with
    // "img" gives "/shop/img".
    if (a.back() == '/') a.pop_back();
    return a + (dir.front() == '/' ? dir : "/" + dir);
}

}  // namespace

std::string iis_config_path(const WindowsApi &api) {
    return api.windows_folder() + "\\System32\\inetsrv\\config\\applicationHost.config";
}

bool parse_iis_config(const std::string &xml, const WindowsApi &api, std::vector<IisSite> *out,
                      std::string *why) {
    const CreateXmlReaderFn create = xml_reader_factory();
    if (create == nullptr) {
        *why = "the system's XML reader (xmllite.dll) cannot be loaded";
        return false;
    }
    // The stream takes its length as a UINT, which the cast below would cut for a larger text.
    if (xml.size() > 0x7fffffff) {
        *why = "too large";
        return false;
    }
    IXmlReader *raw_reader = nullptr;
    if (FAILED(create(__uuidof(IXmlReader), reinterpret_cast<void **>(&raw_reader), nullptr))) {
        *why = "no XML reader";
        return false;
    }
    ComPtr<IXmlReader> reader(raw_reader);
    ComPtr<IStream> stream(
        SHCreateMemStream(reinterpret_cast<const BYTE *>(xml.data()), static_cast<UINT>(xml.size())));
    if (!stream) {
        *why = "no memory stream";
        return false;
    }
    // Both limits go in before the input. A document that breaks one makes Read return an error,
    // which is handled after the loop.
    reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    reader->SetProperty(XmlReaderProperty_MaxElementDepth, 64);
    if (FAILED(reader->SetInput(stream.get()))) {
        *why = "the reader refuses the input";
        return false;
    }

    // The path of element names from the root, to know where an element stands.
    std::vector<std::string> path;
    // Points into *out, so growing the vector can invalidate it; it is set again right after each
    // emplace_back.
    IisSite *site = nullptr;
    std::string app_path;
    XmlNodeType type;
    HRESULT hr;
    // The end of the input gives S_FALSE, which ends the loop without counting as a failure.
    while ((hr = reader->Read(&type)) == S_OK) {
        if (type == XmlNodeType_EndElement) {
            if (!path.empty()) path.pop_back();
            continue;
        }
        if (type != XmlNodeType_Element) continue;
        const wchar_t *wname = nullptr;
        UINT len = 0;
        reader->GetLocalName(&wname, &len);
        const std::string name = utf8_of(wname, len);
        const bool empty = reader->IsEmptyElement() != FALSE;
        std::map<std::string, std::string> attrs;
        for (HRESULT a = reader->MoveToFirstAttribute(); a == S_OK; a = reader->MoveToNextAttribute()) {
            const wchar_t *an = nullptr;
            const wchar_t *av = nullptr;
            UINT anl = 0, avl = 0;
            reader->GetLocalName(&an, &anl);
            reader->GetValue(&av, &avl);
            // Name and value are copied at once because the reader's buffers hold only until it
            // moves on. An attribute that is absent later reads as "" through attrs[].
            attrs[utf8_of(an, anl)] = utf8_of(av, avl);
        }
        reader->MoveToElement();

        // configuration / system.applicationHost / sites / site / ...
        const bool in_sites = path.size() >= 3 && path[0] == "configuration" &&
                              path[1] == "system.applicationHost" && path[2] == "sites";
        if (in_sites && path.size() == 3 && name == "site") {
            out->emplace_back();
            site = &out->back();
            site->name = attrs["name"];
            site->id = attrs["id"];
        } else if (in_sites && site != nullptr && path.size() == 4 && name == "application") {
            // Kept for the virtualDirectory elements that follow inside this application.
            app_path = attrs.count("path") != 0 ? attrs["path"] : "/";
        } else if (in_sites && site != nullptr && path.size() == 5 && path[4] == "application" &&
                   name == "virtualDirectory") {
            site->paths.push_back(
                {join_virtual(app_path, attrs["path"]), api.expand_environment(attrs["physicalPath"])});
        } else if (in_sites && site != nullptr && path.size() == 5 && path[4] == "bindings" &&
                   name == "binding") {
            IisBinding b;
            parse_binding(attrs["protocol"], attrs["bindingInformation"], &b);
            site->bindings.push_back(std::move(b));
        }
        // Without this, bindings inside siteDefaults would be added to the site before it, as
        // path[3] is not checked above.
        if (in_sites && path.size() == 3 && name != "site") site = nullptr;  // siteDefaults and the like
        // An element such as <binding/> brings no end element, so pushing it would leave the stack
        // one level too deep.
        if (!empty) path.push_back(name);
    }
    if (FAILED(hr)) {
        *why = "not well-formed XML (error 0x" + [&] {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(hr));
            return std::string(buf);
        }() + ")";
        return false;
    }
    // A well-formed document without sites also succeeds, with nothing appended.
    return true;
}

}  // namespace live
}  // namespace asset_collection
