// The question section of a DNS message: response flag, response code and
// the one question's name, type and class.
#include <array>
#include <cstdint>
#include <cstring>

#include "collector/core/warn_limit.h"
#include "collector/methods/decode/payload_decode.h"
#include "collector/methods/decode/byte_cursor.h"
#include "toolkit/text.h"

namespace {

// Label bytes plus one length byte per label, without the final 0.
constexpr size_t max_encoded_name = 256;

// Each label byte as the name text holds it, letters lower-cased, so the
// name is folded while it is copied; 0 for the three bytes that take a
// presentation form instead (NUL, '.' and backslash).
constexpr std::array<unsigned char, 256> name_bytes = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        t[b] = ascii_lower(static_cast<unsigned char>(b));
    }
    t['.'] = 0;
    t['\\'] = 0;
    return t;
}();

// Four labels of 63 bytes, each written as "\000", and their dots.
static_assert(4 * 63 * 4 + 3 + 1 <= dns_name_text_size, "a name in presentation form always fits");
// The plain copy below writes up to 8 bytes past the name's text.
static_assert(max_encoded_name + 8 <= dns_name_text_size, "a name's bytes and a word fit");

constexpr uint64_t ones = 0x0101010101010101ull;
constexpr uint64_t highs = 0x8080808080808080ull;

// The high bit of each byte of `v` that is 0 (the word has one when any is).
uint64_t zero_bytes(uint64_t v)
{
    return (v - ones) & ~v & highs;
}

// Byte by byte, with the presentation form for the three bytes that would
// cut the text or move a label boundary. `name` is a checked encoded name
// of `total` bytes before its final 0.
void name_text_bytewise(char* out, const unsigned char* name, size_t total)
{
    size_t o = 0;
    for (size_t at = 0; at < total; at += 1 + name[at]) {
        const unsigned char* label = name + at + 1;
        for (unsigned i = 0; i < name[at]; ++i) {
            unsigned char b = label[i];
            unsigned char c = name_bytes[b];
            if (c != 0) {
                out[o++] = static_cast<char>(c);
            } else if (b == 0) {
                memcpy(out + o, "\\000", 4);
                o += 4;
            } else {
                out[o++] = '\\';
                out[o++] = static_cast<char>(b);
            }
        }
        out[o++] = '.';
    }
    out[o > 0 ? o - 1 : 0] = '\0';
}

// The name's text: labels lower-cased and joined by dots. A name of plain
// ASCII bytes (nearly all) is copied whole and lower-cased eight bytes at a
// time; any other goes byte by byte.
void name_text(char* out, const unsigned char* name, size_t total)
{
    if (total == 0) {
        out[0] = '\0';
        return;
    }
    const size_t n = total - 1;  // label bytes and the length bytes between
    memcpy(out, name + 1, n);
    memset(out + n, 'a', 8);
    for (size_t at = name[0]; at < n; at += 1 + name[at + 1]) {
        out[at] = 'a';  // a length byte, a dot below: not looked at as text
    }
    uint64_t odd = 0;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v;
        memcpy(&v, out + i, 8);
        odd |= (v & highs) | zero_bytes(v) | zero_bytes(v ^ ('.' * ones)) | zero_bytes(v ^ ('\\' * ones));
        // Bytes below 0x80 (else all is done again below): the sums never
        // carry into the next byte.
        uint64_t above_z = v + (0x7f - 'Z') * ones;
        uint64_t from_a = v + (0x80 - 'A') * ones;
        v |= (from_a & ~above_z & highs) >> 2;
        memcpy(out + i, &v, 8);
    }
    if (odd != 0) {
        name_text_bytewise(out, name, total);
        return;
    }
    for (size_t at = name[0]; at < n; at += 1 + name[at + 1]) {
        out[at] = '.';
    }
    out[n] = '\0';
}

}  // namespace

parse_result dns_question_decode(dnsq_rec* rec, const unsigned char* message, size_t length)
{
    if (length <= 16) {
        return parse_result::refused;
    }
    byte_cursor in(message, length);
    in.skip(2);  // id
    unsigned flags_hi = in.u8();
    unsigned flags_lo = in.u8();
    unsigned qdcount = in.be16();
    in.skip(6);  // answer, authority and additional counts: never read
    if (in.failed || (flags_hi & 0x78) != 0) {
        return parse_result::refused;
    }
    rec->qr = static_cast<int32_t>(flags_hi & 0x80);
    rec->rcode = static_cast<int32_t>(flags_lo & 0x0f);
    if (qdcount != 1) {
        return parse_result::refused;
    }

    // The type and class (4 bytes) must follow the name's final 0, so a
    // length byte at or beyond length - 4 cannot start a usable name part.
    const size_t limit = length - 4;
    const unsigned char* name = in.pos;
    size_t total = 0;
    for (;;) {
        if (in.offset_from(message) >= limit) {
            return parse_result::refused;
        }
        unsigned len = in.u8();
        if ((len & 0xc0) != 0) {
            warn_limited("*** WARN *** domain name compression used in question section!");
            return parse_result::refused;
        }
        if (len == 0) {
            break;
        }
        total += len + 1;
        if (total > max_encoded_name) {
            warn_limited("*** WARN *** owner in question section too long!");
            return parse_result::refused;
        }
        if (in.take(len) == nullptr) {
            return parse_result::refused;
        }
    }
    unsigned qtype = in.be16();
    unsigned qclass = in.be16();
    if (in.failed) {
        return parse_result::refused;
    }
    name_text(rec->qname, name, total);
    rec->qtype = static_cast<int32_t>(qtype);
    rec->qclass = static_cast<int32_t>(qclass);
    return parse_result::taken;
}
