/* The marker files that tell a web framework or application in a site's folder, and how its version is read
 * from one of its files; the same on every OS (paths relative to the folder, with forward slashes). */
#ifndef AC_WEB_MARKERS_H
#define AC_WEB_MARKERS_H

#include <cctype>
#include <string>
#include <string_view>

namespace asset_collection {
namespace live {

struct Marker {
    const char *name;
    const char *language;
    const char *file;          // relative to the site folder or its parent
    const char *version_file;  // "" when the version is not read
    const char *version_key;   // the text after which the version stands in quotes
};

inline constexpr Marker kFrames[] = {
    {"Laravel", "PHP", "artisan", "vendor/laravel/framework/src/Illuminate/Foundation/Application.php",
     "VERSION ="},
    {"Symfony", "PHP", "symfony.lock", "vendor/symfony/http-kernel/Kernel.php", "VERSION ="},
    {"ThinkPHP", "PHP", "think", "", ""},
    {"Django", "Python", "manage.py", "", ""},
    {"Ruby on Rails", "Ruby", "config/application.rb", "", ""},
    {"Express", "JavaScript", "node_modules/express/package.json", "node_modules/express/package.json",
     "\"version\":"},
};

inline constexpr Marker kApps[] = {
    {"WordPress", "PHP", "wp-includes/version.php", "wp-includes/version.php", "$wp_version ="},
    {"Drupal", "PHP", "core/lib/Drupal.php", "core/lib/Drupal.php", "VERSION ="},
    {"MediaWiki", "PHP", "includes/Defines.php", "includes/Defines.php", "'MW_VERSION',"},
    {"phpMyAdmin", "PHP", "libraries/classes/Version.php", "libraries/classes/Version.php", "VERSION ="},
    {"Joomla", "PHP", "administrator/manifests/files/joomla.xml", "", ""},
};

// The quoted text after `key` in `text`: a version made of letters, digits and . - + _ only.
inline std::string version_after(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return std::string();
    const size_t open = text.find_first_of("'\"", at + key.size());
    if (open == std::string_view::npos || open > at + key.size() + 8) return std::string();
    const size_t close = text.find(text[open], open + 1);
    if (close == std::string_view::npos || close - open > 64) return std::string();
    const std::string_view v = text.substr(open + 1, close - open - 1);
    for (const char c : v) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != '_')
            return std::string();
    }
    return std::string(v);
}

}  // namespace live
}  // namespace asset_collection

#endif
