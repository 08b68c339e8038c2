// The path tests' cases in Windows forms: drive letters, shares and the long-path prefix, with "/" and "\"
// both accepted and "\" written out.

#include "paths_cases.h"
#include "test_support.h"

namespace wyrtest {

// Expected Windows results, where ".." never climbs past the drive, share or long-path prefix that
// a path starts with. Relative forms are built from the current folder at each call, so it must
// not change before they are used.
std::vector<RootCase> root_cases() {
    const fs::path cwd = fs::current_path();
    const std::string here = utf8(cwd);
    // Read from the current folder, not fixed, because "\opt\agent" takes the current drive and
    // "C:rel" the folder current on that drive.
    const std::string drive = utf8(cwd.root_name());  // "C:"
    // A bare root keeps its closing "\", deeper paths lose it: "//srv/share/a/../../.." drops "a",
    // then stays at "\\srv\share\".
    return {
        {"C:/opt//agent/./x/../", "C:\\opt\\agent"},
        {"c:\\opt\\agent\\", "c:\\opt\\agent"},
        {"C:\\..\\..", "C:\\"},
        {"\\\\srv\\share\\agent\\..\\x", "\\\\srv\\share\\x"},
        {"//srv/share/a/../../..", "\\\\srv\\share\\"},
        {"\\\\?\\C:\\opt\\.\\agent", "\\\\?\\C:\\opt\\agent"},
        {"\\\\?\\UNC\\srv\\share\\agent\\..", "\\\\?\\UNC\\srv\\share\\"},
        {"rel/dir", here + "\\rel\\dir"},
        {"\\opt\\agent", drive + "\\opt\\agent"},  // the current drive
        {drive + "rel", here + "\\rel"},           // that drive's current folder
        {"", ""},
        {"\\\\srv", ""},  // a share needs a server and a share name
        {"\\\\srv\\", ""},
        {"\\\\?\\", ""},
    };
}

std::vector<TransformCase> transform_cases() {
    const std::string r = "C:\\opt\\agent";
    const std::string share = "\\\\srv\\share\\agent";
    const std::string longpath = "\\\\?\\D:\\agent";
    // From the share's agent\bin, four ".." use up two folders and stop at the share.
    return {
        {r, "@/../var/log", "C:\\opt\\agent\\var\\log"},
        {r, "@/../var/log/agent/host_state", "C:\\opt\\agent\\var\\log\\agent\\host_state"},
        {r, "@/../var/data/seq_temp.log", "C:\\opt\\agent\\var\\data\\seq_temp.log"},
        {r, "@\\x", "C:\\opt\\agent\\bin\\x"},
        {r, "@\\..\\etc\\a.conf", "C:\\opt\\agent\\etc\\a.conf"},
        {r, "@//a/./b/../c", "C:\\opt\\agent\\bin\\a\\c"},
        {r, "@", "C:\\opt\\agent\\bin"},
        {r, "@/", "C:\\opt\\agent\\bin"},
        {r, "@x", "C:\\opt\\agent\\bin\\x"},
        {r, "@/../../../../..", "C:\\"},
        {share, "@/../var/data/seq_temp.log", "\\\\srv\\share\\agent\\var\\data\\seq_temp.log"},
        {share, "@/../../../..", "\\\\srv\\share\\"},
        {longpath, "@/../var", "\\\\?\\D:\\agent\\var"},
        {longpath, "@/../../..", "\\\\?\\D:\\"},
    };
}

std::string sample_root() {
    return "C:\\opt\\agent";
}

// Must stay sample_root() plus "\bin\abc", as "@" expands to bin.
std::string sample_abc() {
    return "C:\\opt\\agent\\bin\\abc";
}

}  // namespace wyrtest
