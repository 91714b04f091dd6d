// A device's text, made safe to show. A device sends any bytes it likes
// (a search reply's fields, the first line of its /etc/version), and they
// reach terminals, files read line by line and windows: there they must
// never start a line, move a cursor or hide what follows.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `bytes` as one printable line of valid UTF-8, every character that could
// do harm written as an escape:
//   \\            a backslash (so an escape in the result is always ours);
//   \t \n \r      tab, line feed, carriage return;
//   \xHH          the other C0 controls, DEL, and each byte that is not
//                 part of a well-formed UTF-8 character (a lone byte, an
//                 overlong form, a surrogate, a cut sequence);
//   \uHHHH        C1 controls (U+0080..U+009F, NEL among them), the line and
//   \UHHHHHHHH    paragraph separators and the invisible format characters
//                 (bidirectional overrides and isolates, zero-width ones,
//                 the byte-order mark, tags).
// Hex digits are lowercase. Everything else is kept as it is, so plain text
// and well-formed UTF-8 come out unchanged.
std::string escaped(std::string_view bytes);

}  // namespace text
