#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaro::smtp {

// One reply of an SMTP server: its code and the text of each of its lines (what follows the code
// and its separator; empty for a line of the bare code).
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // "550 5.1.1 no such user": the code, then the non-empty lines joined by spaces, with control
  // characters escaped ("\r", "\x1b") so that server text cannot forge log lines or drive a terminal.
  std::string Text() const;
};

enum class ReplyStatus {
  kIncomplete,  // the text ends before the reply's last line does: read more and parse again
  kComplete,
  kMalformed,  // a line does not have the form of a reply line; reading more cannot mend it
};

// What the start of a server's text holds, read as one reply.
struct ReplyParse {
  ReplyStatus status = ReplyStatus::kIncomplete;
  // kComplete: the reply. Otherwise the lines read so far.
  Reply reply;
  // kComplete: the bytes that the reply takes, its last line end included (what follows belongs to
  // the next reply). kIncomplete: the bytes of its complete lines, so that the unfinished line
  // starts there. kMalformed: where the bad line starts.
  size_t length = 0;
  // kMalformed: the bad line as an error may show it: at most its first 80 bytes, control
  // characters escaped.
  std::string badLine;
};

// Reads the reply at the start of `text`. A line ends with LF or CR LF and is "ddd text" (the last
// line), "ddd-text" (a line before it) or a bare "ddd", where ddd is 100 to 599; every line of a
// reply carries the same code. Pure: needs no connection, keeps no state, never fails otherwise.
ReplyParse ParseReply(std::string_view text);

}  // namespace kelvaro::smtp
