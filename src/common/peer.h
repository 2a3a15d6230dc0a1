#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kelvaro {

// Who an outbound exchange went to, so that the service can time each one apart. kNone: not
// measured (the interactive commands' requests). A new peer goes at the end, with its row in
// kPeerNames.
enum class Peer { kNone, kAlert, kTurboSms, kSmsClub, kPush, kSmtp, kTracker, kHealth, kEtcd };

struct NamedPeer {
  Peer peer;
  // The peer's label in the metrics. An SMS gateway's is the name that SMS_PROVIDER_NAME gives it.
  std::string_view name;
};

// Every peer with its name, in the order of the enumerators.
inline constexpr std::array kPeerNames = {
    NamedPeer{Peer::kNone, ""},        NamedPeer{Peer::kAlert, "alert"}, NamedPeer{Peer::kTurboSms, "turbosms"},
    NamedPeer{Peer::kSmsClub, "smsclub"}, NamedPeer{Peer::kPush, "push"},   NamedPeer{Peer::kSmtp, "smtp"},
    NamedPeer{Peer::kTracker, "tracker"}, NamedPeer{Peer::kHealth, "health"},
    NamedPeer{Peer::kEtcd, "etcd"},
};

// How many peers there are, kNone included.
inline constexpr size_t kPeerCount = kPeerNames.size();

namespace peer_detail {
constexpr bool rowsInEnumeratorOrder() {
  for (size_t i = 0; i < kPeerNames.size(); ++i) {
    if (static_cast<size_t>(kPeerNames[i].peer) != i) return false;
  }
  return true;
}
}  // namespace peer_detail

static_assert(peer_detail::rowsInEnumeratorOrder(), "kPeerNames lists the peers in the order of the enum");
static_assert(kPeerNames.back().peer == Peer::kEtcd, "the last peer of the enum has the last row of kPeerNames");

// The name of `peer`: "" for kNone.
constexpr std::string_view NameOf(Peer peer) { return kPeerNames[static_cast<size_t>(peer)].name; }

}  // namespace kelvaro
