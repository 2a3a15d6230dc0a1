#pragma once

#include <string>

namespace kelvaro::storage {

class Storage;

// The sha256 of the two data files (subscriptions and templates), as 64 lowercase hex digits. Each
// file counts with its name, and a missing or unreadable one as empty, so two nodes whose files hold
// the same bytes get the same digest. A failover pair's leader publishes it; the standby and `check`
// compare their own with it.
std::string DataDigest(const Storage& storage);

}  // namespace kelvaro::storage
