// The node's system log listener: any datagram through the line it becomes,
// and any configuration through the rule parser. The first two bytes give
// the configuration's length (little-endian, cut to what follows); the rest
// is the datagram. A datagram must make exactly one line, begun by a time;
// rules read must be rules the listener can use, read the same again.
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry.h"
#include "selector.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

void one_line(const std::string &line) {
    check(!line.empty() && line.back() == '\n');
    for (size_t i = 0; i + 1 < line.size(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        check(c == '\t' || (c >= 0x20 && c != 0x7f));
    }
    check(pvsyslog::is_time(line));
}

void datagram(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    pvsyslog::Entry e = pvsyslog::format_entry(text, size, 1700000000, "node");
    one_line(e.line);
    check(e.line.compare(15, 6, " node ") == 0);
    check(e.facility >= 0 && e.facility <= LOG_FACMASK && e.facility % 8 == 0);
    check(e.priority >= 0 && e.priority <= LOG_DEBUG);
    one_line(pvsyslog::own_line(std::string(text, size), 1700000000, "node"));
}

void rules(const std::string &text) {
    std::vector<std::string> skipped;
    std::vector<pvsyslog::Rule> got = pvsyslog::parse_config(text, &skipped);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    check(got.size() + skipped.size() <= lines);
    std::string again;
    for (const pvsyslog::Rule &r : got) {
        check(!r.file.empty() && r.file[0] == '/' && r.file.find('\n') == std::string::npos);
        check(!r.selector.empty() && r.selector.find_first_of(" \t\n") == std::string::npos);
        check(!r.items.empty());
        bool any = false;
        for (const pvsyslog::Rule::Item &item : r.items) {
            check(item.priority >= -1 && item.priority <= LOG_DEBUG);
            any = any || item.priority >= 0;
            for (int f : item.facilities) check(f >= 0 && f <= LOG_FACMASK && f % 8 == 0);
        }
        for (int f = 0; f < 24; f++)
            for (int p = 0; p <= LOG_DEBUG; p++) check(any || !pvsyslog::matches(r, f << 3, p));
        again += r.selector + "\t" + r.file + "\n";
    }
    // Rules written out as read are read the same.
    std::vector<pvsyslog::Rule> back = pvsyslog::parse_config(again, nullptr);
    check(back.size() == got.size());
    for (size_t i = 0; i < got.size(); i++)
        check(back[i].selector == got[i].selector && back[i].file == got[i].file &&
              back[i].items.size() == got[i].items.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t conf = (data[0] | size_t(data[1]) << 8);
    data += 2;
    size -= 2;
    if (conf > size) conf = size;
    rules(std::string(reinterpret_cast<const char *>(data), conf));
    datagram(data + conf, size - conf);
    return 0;
}
