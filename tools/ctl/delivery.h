// The control tool's "delivery" request: the upload plug-in's status file, printed.
#pragma once

#include <string>

namespace ctl {

// Prints ROOT/var/outbox/delivery.json: 0, or 1 (with a line on stderr) when there is none.
int print_delivery(const std::string &root);

}  // namespace ctl
