// One fuzz input for the upload plug-in's settings (upload.conf): ROOT/etc with the file and the files it
// names (fuzz_files.h; an input that is no container is upload.conf alone), parsed as the plug-in parses
// it, the certificate files read through the plug-in's own reader.
//
// What must hold: a refusal says why on one line; settings taken have a url the plug-in can split (or
// none), batches of at least one envelope and byte, and a url shown with no password in it.
#include <string>

#include "fuzz_files.h"
#include "fuzz_program.h"
#include "outbox_os.h"
#include "settings.h"

namespace {

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    return s;
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    const auto files = fuzz_files::split(data, size, "upload.conf");
    scratch().fill(files, "etc");
    std::string text;
    for (const auto &f : files) {
        if (fuzz_files::safe_name(f.name) == "upload.conf" && f.link_target.empty()) text = f.bytes;
    }
    upload::Settings s;
    std::string error;
    const std::string etc = scratch().root() + "/etc";
    if (!upload::parse_settings(text, etc, upload::read_small_file, &s, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos)
            return "a refusal that says nothing on a line";
        return "";
    }
    if (!s.url.empty()) {
        upload::Url parts;
        std::string why;
        if (!upload::parse_url(s.url, &parts, &why)) return "a url taken that does not split: " + why;
        if (parts.host != s.parts.host || parts.port != s.parts.port || parts.path != s.parts.path)
            return "the url's parts are not the url's";
        if (!s.password.empty() && upload::shown_url(s.url).find(s.password) != std::string::npos)
            return "the shown url holds the password";
    }
    if (s.batch_max_envelopes == 0 || s.batch_max_bytes == 0) return "a batch of nothing";
    return "";
}
