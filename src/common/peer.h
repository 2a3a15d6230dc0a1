#pragma once

namespace kelvaro {

// Who an outbound exchange went to, so that the service can time each one apart. kNone: not
// measured (the interactive commands' requests).
enum class Peer { kNone, kAlert, kTurboSms, kSmsClub, kPush, kSmtp, kTracker, kHealth };

}  // namespace kelvaro
