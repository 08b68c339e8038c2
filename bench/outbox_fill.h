// Outboxes for the delivery benchmarks, filled the way the upload plug-in fills them: the envelopes go
// through the outbox's own append (16 MiB segments, each line made durable) once, into a template root of
// the run, and each iteration gets a copy of its outbox folder.
#ifndef NOX_BENCH_OUTBOX_FILL_H
#define NOX_BENCH_OUTBOX_FILL_H

#include <filesystem>
#include <map>
#include <string>

#include "agent_layout.h"
#include "outbox.h"

namespace bench_outbox {

// ROOT/var/outbox replaced by one that holds envelope(1) to envelope(count); the template is made under
// `templates` the first time a count is asked for. False with *why when an append failed.
template <typename Envelope>
bool fill(const std::filesystem::path &root, const std::filesystem::path &templates, int count,
          Envelope envelope, std::string *why) {
    namespace fs = std::filesystem;
    static std::map<std::string, bool> made;
    const fs::path tpl = templates / ("outbox_template_" + std::to_string(count));
    if (!made[tpl.string()]) {
        std::error_code ec;
        fs::remove_all(tpl, ec);
        fs::create_directories(tpl);
        upload::Outbox outbox;
        for (int i = 1; i <= count; i++) {
            const std::string e = envelope(i);
            int err = 0;
            if (outbox.append(tpl.string(), e.data(), static_cast<uint32_t>(e.size()), &err, why) != 0)
                return false;
        }
        made[tpl.string()] = true;
    }
    const fs::path to = root / agent_layout::kOutboxRel;
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to.parent_path());
    fs::copy(tpl / agent_layout::kOutboxRel, to, fs::copy_options::recursive, ec);
    if (ec) *why = "cannot copy the outbox: " + ec.message();
    return !ec;
}

}  // namespace bench_outbox

#endif
