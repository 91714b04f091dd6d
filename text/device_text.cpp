#include "text/device_text.h"

#include <cstdio>

namespace text {

namespace {

// Characters that change lines or how the text around them shows, though
// they print nothing: Unicode's controls (Cc), separators (Zl, Zp) and
// format characters (Cf).
bool invisible(char32_t c) {
    static constexpr struct {
        char32_t from, to;
    } kRanges[] = {
        {0x80, 0x9f},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
        {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},
        {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},
        {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
        {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f},
    };
    for (const auto& r : kRanges)
        if (c >= r.from && c <= r.to) return true;
    return false;
}

// Length of the well-formed UTF-8 character at the start of `s` (2 to 4
// bytes) and its code point; 0 when there is none.
std::size_t utf8Char(std::string_view s, char32_t* code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // no overlong forms
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // no overlong forms
        if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    char32_t c = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (i > 1 && (byte(i) & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte(i) & 0x3f);
    }
    *code = c;
    return length;
}

}  // namespace

std::string escaped(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char hex[16];
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x20 && b < 0x7f) {
            if (b == '\\') out += '\\';
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b == '\t' || b == '\n' || b == '\r') {
            out += b == '\t' ? "\\t" : b == '\n' ? "\\n" : "\\r";
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = b < 0x80 ? 0 : utf8Char(bytes.substr(i), &code);
        if (length == 0) {
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
            ++i;
        } else if (invisible(code)) {
            std::snprintf(hex, sizeof hex, code > 0xffff ? "\\U%08x" : "\\u%04x",
                          static_cast<unsigned>(code));
            out += hex;
            i += length;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace text
