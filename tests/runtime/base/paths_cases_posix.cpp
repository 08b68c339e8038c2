// The path tests' cases in POSIX forms: one root "/", separators of both kinds accepted.

#include "paths_cases.h"
#include "test_support.h"

namespace wyrtest {

// Expected POSIX results are fixed text, except for the relative root, which is built from the
// current folder when the cases are made, so that folder must stay the same until the root is set.
std::vector<RootCase> root_cases() {
    const std::string cwd = utf8(fs::current_path());
    return {
        {"/opt//agent/./x/../", "/opt/agent"},
        {"rel/dir", cwd + "/rel/dir"},
        {"", ""},
    };
}

// "@" stands for the root's bin folder: "@/../var/log" steps from /opt/agent/bin up to /opt/agent,
// then down. Five ".." against three folders stop at "/".
std::vector<TransformCase> transform_cases() {
    const std::string r = "/opt/agent";
    return {
        {r, "@/../var/log", "/opt/agent/var/log"},
        {r, "@/../var/log/agent/host_state", "/opt/agent/var/log/agent/host_state"},
        {r, "@/../var/data/seq_temp.log", "/opt/agent/var/data/seq_temp.log"},
        {r, "@\\x", "/opt/agent/bin/x"},
        {r, "@\\..\\etc\\a.conf", "/opt/agent/etc/a.conf"},
        {r, "@//a/./b/../c", "/opt/agent/bin/a/c"},
        {r, "@", "/opt/agent/bin"},
        {r, "@/", "/opt/agent/bin"},
        {r, "@x", "/opt/agent/bin/x"},
        {r, "@/../../../../..", "/"},
    };
}

std::string sample_root() {
    return "/opt/agent";
}

std::string sample_abc() {
    return "/opt/agent/bin/abc";
}

}  // namespace wyrtest
