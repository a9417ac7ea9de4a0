/*
 * Looks up an event name, scans a header file for a template code, and packs three parallel lists
 * into a fixed buffer. The conversions are independent of each other and keep no state between
 * calls apart from the shared message object. Packing goes through a single Packer, which clips at
 * the end of the buffer and notes the loss in the returned struct, so a caller learns of a cut
 * from that flag and not from an error code. Where a quiet argument exists, it affects the
 * messages and not the result.
 */
#include "logerr_detail.h"

#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pv::ffdc {
namespace {

// Part of the message set of ffdc_logerr; the remaining numbers are declared beside its main.
enum {
    kMsgCannotOpen = 7,
    kMsgNoLabel = 8,
    kMsgNoType = 9,
    kMsgNoLength = 10,
    kMsgBadType = 11,
    kMsgBadEvent = 12,
};

constexpr size_t kLineMax = 255;

// Returns -1 for anything that is not a hex digit, which hex_word takes as the end of the number.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of the leading hex digits of text (at most 8 are given).
pv_uint32_t hex_word(const std::string &text) {
    pv_uint32_t v = 0;
    // Each digit shifts the value by 4 bits, so "1F" gives 1 * 16 + 15 = 31. Eight digits fill the
    // 32 bits. "12G4" stops at G with 0x12, and an empty text gives 0.
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0) break;
        v = v * 16 + static_cast<pv_uint32_t>(d);
    }
    return v;
}

// Appends to a DetailData that it does not own and that must outlive it. length never passes
// kDetailDataMax, so the subtraction in room() cannot wrap around.
class Packer {
  public:
    explicit Packer(DetailData *out) : out_(out) {}
    size_t room() const { return kDetailDataMax - out_->length; }
    // Appends what fits; a cut sets truncated.
    void put(const void *data, size_t n) {
        // With 98 bytes used and n of 4, room is 2: two bytes are copied, truncated is set and
        // length ends at 100.
        size_t take = n < room() ? n : room();
        if (take < n) out_->truncated = true;
        memcpy(out_->bytes + out_->length, data, take);
        out_->length += take;
    }
    // Padding counts towards length, so the next item starts after the full declared size.
    void zeros(size_t n) {
        size_t take = n < room() ? n : room();
        if (take < n) out_->truncated = true;
        memset(out_->bytes + out_->length, 0, take);
        out_->length += take;
    }

  private:
    DetailData *out_;
};

}  // namespace

const cmd::Messages &logerr_messages() {
    static const cmd::Messages m(4, fc_mesgtbl_ffdc_logerr, fc_mesgtbl_ffdc_logerr_count);
    return m;
}

int fc_convert_event(const char *name) {
    // The position in this table is the event type returned, so the order of the names must not
    // change.
    static const char *const names[] = {"FFDC_EMERG", "FFDC_ERROR", "FFDC_STATE", "FFDC_PERF",
                                        "FFDC_TRACE", "FFDC_RECOV", "FFDC_DEBUG"};
    for (int i = 0; name != nullptr && i < 7; ++i)
        if (strcmp(name, names[i]) == 0) return i;
    logerr_messages().print(stderr, kMsgBadEvent, {cmd::str(name != nullptr ? name : "")});
    return FFDC_DEBUG;
}

int fc_get_template_code(const char *file, const char *label, bool quiet, unsigned *code) {
    FILE *in = fopen(file, "r");
    if (in == nullptr) {
        // Saved first, because printing the message may overwrite errno.
        int err = errno;
        if (!quiet) {
            logerr_messages().print(stderr, kMsgCannotOpen, {cmd::str(file)});
            fprintf(stderr, "%s\n", strerror(err));
        }
        return -1;
    }
    // Room for 255 characters, the newline and the terminating null.
    char line[kLineMax + 2];
    bool found = false;
    while (!found && fgets(line, sizeof line, in) != nullptr) {
        // The rest of a longer line is not a line of its own.
        if (strchr(line, '\n') == nullptr && !feof(in)) {
            int ch;
            while ((ch = fgetc(in)) != EOF && ch != '\n') {
            }
        }
        // strtok_r cuts the line in place and words points into it, so the words are valid until
        // the next fgets.
        char *save = nullptr;
        const char *words[3] = {};
        int n = 0;
        // Stops after three words; whatever follows the code on the line, such as a comment, is
        // ignored.
        for (char *w = strtok_r(line, " \t\r\n", &save); w != nullptr && n < 3;
             w = strtok_r(nullptr, " \t\r\n", &save))
            words[n++] = w;
        // A null label matches no line, so the result is then -2. Base 16 takes the code with or
        // without a leading 0x. On failure *code is left untouched, so the caller's initial value
        // stands.
        if (n == 3 && strcmp(words[0], "#define") == 0 && label != nullptr &&
            strcmp(words[1], label) == 0) {
            *code = static_cast<unsigned>(strtoul(words[2], nullptr, 16));
            found = true;
        }
    }
    fclose(in);
    if (!found) {
        if (!quiet)
            logerr_messages().print(stderr, kMsgNoLabel,
                                    {cmd::str(label != nullptr ? label : ""), cmd::str(file)});
        return -2;
    }
    return 0;
}

DetailData fc_convert_detail_data(const std::string &item_list, const std::string &type_list,
                                  const std::string &length_list, bool quiet) {
    DetailData out;
    Packer p(&out);
    std::vector<std::string> items = cmd::split_list(item_list);
    std::vector<std::string> types = cmd::split_list(type_list);
    std::vector<std::string> lengths = cmd::split_list(length_list);
    for (size_t i = 0; i < items.size(); ++i) {
        // Truncation is noted here just when an item is still waiting: items that fill the 100
        // bytes exactly do not set the flag.
        if (p.room() == 0) {
            out.truncated = true;  // the items left have no place
            break;
        }
        const std::string &item = items[i];
        // A list that is too short and an empty entry within it are treated alike.
        bool no_type = i >= types.size() || types[i].empty();
        bool no_length = i >= lengths.size() || lengths[i].empty();
        if (no_type || no_length) {
            if (!quiet) logerr_messages().print(stderr, no_type ? kMsgNoType : kMsgNoLength);
            // Copies this item and the ones after it with no separator between them, and then ends
            // the outer loop as well. put marks whatever does not fit.
            for (size_t j = i; j < items.size(); ++j) p.put(items[j].data(), items[j].size());
            break;
        }
        long length = atol(lengths[i].c_str());
        // atol gives 0 for a text that is not a number, so such an item is skipped without leaving
        // any bytes, as are zero and negative lengths.
        if (length <= 0) continue;
        const std::string &type = types[i];
        if (type == "DEC") {
            // Stores the leading bytes of the integer as it lies in memory, at most 4. On a
            // little-endian host, 258 with length 2 becomes the bytes 02 01.
            pv_int32_t v = atoi(item.c_str());
            p.put(&v, length < 4 ? static_cast<size_t>(length) : 4);
        } else if (type == "HEX") {
            // left counts bytes still to produce and at counts hex digits consumed, 8 for a word
            // of 4 bytes. The loop keeps back the last 1 to 4 bytes for the padded word below.
            size_t left = static_cast<size_t>(length), at = 0;
            while (left > 4 && p.room() > 0) {
                // Once the text is used up, the remaining words are 0.
                pv_uint32_t w = hex_word(at < item.size() ? item.substr(at, 8) : "");
                p.put(&w, 4);
                at += 8;
                left -= 4;
            }
            // The last word: what is left of the text, and "00" for each
            // byte that the length lacks of 4.
            if (left > 4) {
                // left is still above 4 only if the loop ended for lack of room.
                out.truncated = true;
                continue;
            }
            std::string rest = at < item.size() ? item.substr(at, 2 * left) : "";
            // Length 6 with "AABBCCDDEEFF" gives the word 0xAABBCCDD and then, from "EEFF" plus
            // "0000", 0xEEFF0000. The last word is stored whole, so 6 declared bytes take up 8.
            pv_uint32_t w = hex_word(rest + std::string(2 * (4 - left), '0'));
            p.put(&w, 4);
        } else {
            if (type != "ALPHA" && !quiet)
                logerr_messages().print(stderr, kMsgBadType, {cmd::str(type.c_str())});
            // "abc" with length 5 is stored as its three letters and two zero bytes; "abcdef" with
            // length 4 is stored as "abcd". Shortening to the declared length does not set
            // truncated; lack of room does.
            size_t n = static_cast<size_t>(length);
            size_t text = item.size() < n ? item.size() : n;
            p.put(item.data(), text);
            p.zeros(n - text);
        }
    }
    return out;
}

}  // namespace pv::ffdc
