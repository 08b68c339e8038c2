// Accounts and trust on POSIX (nox_identity.h): the agent is its effective uid, and the trust rules read
// through owners and mode bits.

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nox_identity.h"

namespace nox {

unsigned own_uid() {
    return static_cast<unsigned>(geteuid());
}

bool uid_trusted(Trust rule, unsigned uid, unsigned own, unsigned owner) {
    switch (rule) {
        case Trust::kRootKeeper:
        case Trust::kEndpointPeer:
            return uid == 0 || uid == own;
        case Trust::kSecretReader:
            return uid == owner;
    }
    return false;
}

const char *mode_grants_others(Trust rule, unsigned mode) {
    unsigned other = 0, group = 0;
    switch (rule) {
        case Trust::kRootKeeper:
            other = S_IWOTH;
            group = S_IWGRP;
            break;
        case Trust::kSecretReader:
            other = S_IROTH;
            group = S_IRGRP;
            break;
        case Trust::kEndpointPeer:
            return nullptr;
    }
    if ((mode & other) != 0) return "others";
    if ((mode & group) != 0) return "its group";
    return nullptr;
}

std::string mode_text(unsigned mode) {
    char buf[16];
    snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

}  // namespace nox
