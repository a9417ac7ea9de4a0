// ffdc_pushstack: records an incident of a shell script to the error stack
// of the script's capture environment. The record is made for the parent
// process, the script's shell, whose environment this command inherited. The
// new identifier is printed for the script to pass on; the exit status is
// the library's error id, so that attentions reach the script.
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd.h"

using namespace pv::ffdc;

namespace {

// Statuses that the command sets itself; otherwise it ends with the library's error id.
enum { kHelp = 2, kBadOptions = 12, kFileDropped = 26 };

enum {
    kMsgUsage = 1,
    kMsgDescription = 2,
    kMsgNothingRecorded = 3,
    kMsgUnknown = 4,
    kMsgTwice = 5,
    kMsgFileIgnored = 6,
    kMsgIncompleteSource = 7,
    kMsgNoEnvironment = 8,
    kMsgCorrupt = 9,
    kMsgStackDir = 10,
    kMsgStackFile = 11,
    kMsgNameIsDir = 12,
    kMsgFailure = 13,
    kMsgNoSpace = 14,
    kMsgLock = 15,
    kMsgControl = 16,
    kMsgNoResource = 17,
    kMsgNoDefault = 18,
    kMsgIncompleteCatalog = 19,
    kMsgBothDetails = 20,
    kMsgNoIdentifier = 21,
    kMsgCopy = 22,
    kMsgTruncated = 23,
    kMsgNoDetails = 24,
};

// Ties together the check of the description, the array of texts in main and the arguments written
// out in the push call. Raising it alone would let a description ask for a text that is not
// passed.
constexpr int kMaxParams = 32;
constexpr size_t kNameMax = 46;
constexpr size_t kPathMax = 4095;

const cmd::Messages &msgs() {
    static const cmd::Messages m(8, fc_mesgtbl_ffdc_pushstack, fc_mesgtbl_ffdc_pushstack_count);
    return m;
}

// Whether every conversion of a description takes one of the text
// parameters: "%s" or "%n$s" (flags, width and precision in digits allowed)
// for at most 32 of them, and "%%". The push reads its arguments as the
// description's conversions say, and only texts are passed.
bool text_conversions_only(const std::string &text) {
    // Counts the conversions without a position, since each of them takes the next argument.
    int sequential = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        size_t p = i + 1;
        // "%%" takes no argument; moving i to the second sign keeps that one from being read as
        // the start of a conversion.
        if (p < text.size() && text[p] == '%') {
            i = p;
            continue;
        }
        size_t digits = p;
        while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) ++p;
        // Digits are a position just when a dollar sign follows. In "%2$s" the 2 picks the second
        // text, while in "%10s" the 10 is a width, so p goes back to let the width scan below read
        // it.
        if (p > digits && p < text.size() && text[p] == '$') {
            long position = strtol(text.substr(digits, p - digits).c_str(), nullptr, 10);
            // strtol returns its largest value on overflow, so an overlong number fails this range
            // test as well.
            if (position < 1 || position > kMaxParams) return false;
            ++p;
        } else {
            p = digits;
            if (++sequential > kMaxParams) return false;
        }
        while (p < text.size() && strchr("-+ #0'", text[p]) != nullptr) ++p;
        while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) ++p;
        if (p < text.size() && text[p] == '.') {
            ++p;
            while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) ++p;
        }
        // Refuses other conversions such as "%d" and "%n", a "*" width, which would take an
        // integer argument, a length modifier as in "%ls", and a lone percent sign at the end.
        if (p >= text.size() || text[p] != 's') return false;
        i = p;
    }
    return true;
}

// A description that asks for anything but texts is recorded as it stands.
std::string literal(const std::string &text) {
    // Doubles each percent sign, so "50% done %d" becomes "50%% done %%d", which formats back to
    // the text the script gave.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// set and number stay -1 unless -m and -n are given. The strings must outlive the push, which gets
// pointers into them.
struct Options {
    std::string assoc, catalog, data, file, product, params, resource, source, version;
    bool has[128] = {};
    int set = -1, number = -1, line = 0;
    bool quiet = false, help = false;
};

bool given(const Options &o, char c) { return o.has[static_cast<unsigned char>(c)]; }

}  // namespace

int main(int argc, char **argv) {
    cmd::debug_state();
    Options o;
    bool bad = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "a:c:d:f:hl:m:n:o:p:qr:s:v:")) != -1) {
        // Parsing goes on after a bad option, so that further mistakes on the same line are
        // examined too.
        if (!cmd::take_option(c, o.has, msgs(), kMsgUnknown, kMsgTwice)) {
            bad = true;
            continue;
        }
        switch (c) {
            case 'a':
                o.assoc = cmd::kept(optarg, FC_EID_LEN);
                break;
            case 'c':
                o.catalog = cmd::kept(optarg, kPathMax);
                break;
            case 'd':
                o.data = cmd::kept(optarg, 1024);
                break;
            case 'f':
                o.file = cmd::kept(optarg, kPathMax);
                break;
            case 'h':
                o.help = true;
                break;
            case 'l':
                o.product = cmd::kept(optarg, kNameMax);
                break;
            case 'm':
                o.set = atoi(optarg);
                break;
            case 'n':
                o.number = atoi(optarg);
                break;
            case 'o':
                o.params = cmd::kept(optarg, kNameMax);
                break;
            case 'p':
                o.line = atoi(optarg);
                break;
            case 'q':
                o.quiet = true;
                break;
            case 'r':
                o.resource = cmd::kept(optarg, kNameMax);
                break;
            case 's':
                o.source = cmd::kept(optarg, kNameMax);
                break;
            case 'v':
                o.version = cmd::kept(optarg, kNameMax);
                break;
        }
    }
    // Checked before the help, so -h together with a wrong option still ends with 12.
    if (bad) {
        msgs().print(stderr, kMsgUsage);
        msgs().print(stdout, kMsgNothingRecorded);
        return kBadOptions;
    }
    if (o.help) {
        msgs().print(stdout, kMsgUsage);
        msgs().print(stdout, kMsgDescription);
        return kHelp;
    }

    bool dropped = false;
    // When both kinds of detail are given, the data is kept and opt below hides the file name from
    // the push.
    if (given(o, 'd') && given(o, 'f')) {
        dropped = true;
        if (!o.quiet) msgs().print(stderr, kMsgFileIgnored);
    }
    // A null pointer stands for an option that was not given, and also for the file when it was
    // dropped.
    auto opt = [&](char letter, const std::string &v) {
        return given(o, letter) && !(letter == 'f' && dropped) ? v.c_str() : nullptr;
    };

    // fc_call_push_stack: the parameters become the description's text
    // arguments in order; unused places hold empty texts.
    std::vector<std::string> params = cmd::split_list(o.params);
    // Parameters past the 32nd are discarded.
    if (params.size() > kMaxParams) params.resize(kMaxParams);
    // The pointers refer to the strings in params, so params must not be changed from here until
    // the push returns. With two parameters, a description that asks for "%5$s" gets an empty
    // text.
    const char *p[kMaxParams];
    for (int i = 0; i < kMaxParams; ++i)
        p[i] = i < static_cast<int>(params.size()) ? params[i].c_str() : "";
    std::string description;
    const char *deflt = nullptr;
    // Without an operand deflt stays null, which differs from an empty description.
    if (optind < argc) {
        description = argv[optind];
        // Has to come before c_str() is taken, since assigning a new text to description could
        // leave deflt pointing at released memory.
        if (!text_conversions_only(description)) description = literal(description);
        deflt = description.c_str();
    }

    fc_eid_t fid = {};
    // A variable argument list does not tell the callee how many values it holds, so all 32 places
    // are filled on every call, however few the script gave.
    int rc = fc_push_stack_cmd_1(
        &fid, opt('a', o.assoc), opt('r', o.resource), opt('l', o.product), opt('s', o.source),
        opt('v', o.version), o.line, nullptr, opt('d', o.data), opt('f', o.file),
        opt('c', o.catalog), o.set, o.number, deflt, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
        p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[20],
        p[21], p[22], p[23], p[24], p[25], p[26], p[27], p[28], p[29], p[30], p[31]);

    int status = 0;
    int id = cmd::take_error_id(rc);
    if (rc != 0) {
        status = id;
        // Read just to name the stack in the messages below; an unset variable becomes an empty
        // text.
        const char *stack = getenv("FFDCSTACK");
        const char *s = stack != nullptr ? stack : "";
        if (!o.quiet) {
            // quiet skips the messages, but status already holds the id. An id with no case of its
            // own gets the general message and is still returned unchanged.
            switch (status) {
                case 15:
                    msgs().print(stderr, kMsgNoEnvironment);
                    break;
                case 17:
                    msgs().print(stderr, kMsgCorrupt);
                    break;
                case 19:
                    msgs().print(stderr, kMsgStackDir, {cmd::str(FC_STACKS_DIR)});
                    break;
                case 20:
                    msgs().print(stderr, kMsgStackFile, {cmd::str(s)});
                    break;
                case 22:
                    msgs().print(stderr, kMsgLock, {cmd::str(s)});
                    break;
                case 25:
                    msgs().print(stderr, kMsgNameIsDir, {cmd::str(s), cmd::str(FC_STACKS_DIR)});
                    break;
                case 26:
                    msgs().print(stderr, kMsgBothDetails);
                    break;
                case 28:
                    // Supplies the option letter for the message to name, which is -r in this
                    // command.
                    msgs().print(stderr, kMsgNoResource, {cmd::chr('r')});
                    break;
                case 29:
                    msgs().print(stderr, kMsgIncompleteSource);
                    break;
                case 30:
                    msgs().print(stderr, kMsgNoDefault);
                    break;
                case 31:
                    msgs().print(stderr, kMsgIncompleteCatalog);
                    break;
                case 32:
                    msgs().print(stderr, kMsgCopy,
                                 {cmd::str(o.file.c_str()), cmd::str(FC_DUMPS_DIR)});
                    break;
                case 35:
                    msgs().print(stderr, kMsgNoDetails);
                    break;
                case 37:
                    msgs().print(stderr, kMsgNoIdentifier);
                    break;
                case 40:
                    msgs().print(stderr, kMsgNoSpace, {cmd::str(FC_STACKS_DIR), cmd::num(8192)});
                    break;
                case 41:
                    msgs().print(stderr, kMsgControl, {cmd::str(s)});
                    break;
                case 44:
                    // The same figure as the limit given for the -d text when the options are
                    // read, so the two must be changed together.
                    msgs().print(stderr, kMsgTruncated, {cmd::num(1024)});
                    break;
                default:
                    msgs().print(stderr, kMsgFailure, {cmd::str("fc_call_push_stack")});
            }
        }
    } else if (dropped) {
        // Set just when the push reported nothing; any id from the library takes precedence over
        // the dropped file.
        status = kFileDropped;
    }
    fflush(stderr);
    // An attention can come with a valid identifier, so the test is on fid and not on status.
    // Messages are flushed first to stay ahead of the identifier.
    if (fid[0] != '\0') fc_display_fid_main_1(fid, 0);
    return status;
}
