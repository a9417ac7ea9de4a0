// Arbitrary bytes as an error stack file, through the reader, the record
// parser, the description rebuilt from a record, and the arrangement of the
// report views: what ffdc_stackrpt and ffdc_clear meet in a file that any
// process of a capture environment can write.
//
// The first byte also sends the push writer over such a file, an existing
// stack file of this process's capture environment: its low two bits give
// the number of records pushed (0 to 3), bit 2 makes each record answer the
// one before, and bits 3 to 7 the length of their details (up to 31 * 32
// bytes, so that records wrap around the file). The rest of the input is the
// file; without any, there is no file and the writer makes one. Whatever the file holds, the writer
// reports its failure or leaves a readable record behind: when the file read cleanly before a push
// that reported success, it reads cleanly after it and holds the new record.
//
// The writer works only in the stacks directory of the fixed paths: the
// target runs itself under the test sandbox, where that directory is its own.
#include <fcntl.h>
#include <pv/cu.h>
#include <pv/ffdc.h>
#include <pv/ffdc_stack.h>
#include <pv/ffdc_util.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stack_report.h"

namespace {

std::string stack_path;

[[noreturn]] void unsound(const char *what) {
    std::fprintf(stderr, "stack_fuzz: %s\n", what);
    std::abort();
}

// The reader and the views over an open file.
void read_all(int fd) {
    fc_stack_reader_t r;
    int rc = fc_stack_reader_init(&r, fd);
    if (rc == FFDC_SUCCESS || rc == FFDC_UNSUPPORTED) {
        unsigned char record[FC_STACK_READ_MAX];
        pv_uint32_t length = 0;
        while (fc_stack_read_next(&r, record, &length) == 1) {
            fc_stack_rec_info_t info;
            if (fc_parse_stack_rec(record, length, &info) != FFDC_SUCCESS) continue;
            // No catalog files: the record's default text with its arguments.
            info.msg_catalog = "";
            char *desc = fc_stack_rec_desc(&info);
            cu_rel_errmsg_1(desc);
            fc_free_stack_rec_info(&info);
        }
    }
    for (pv::ffdc::View view : {pv::ffdc::View::kRelation, pv::ffdc::View::kProcess}) {
        pv::ffdc::StackView v;
        pv::ffdc::Failure why;
        pv::ffdc::fc_read_stack(fd, view, &v, &why);
    }
}

// The file reads without a corrupt record from the oldest one up to where
// its header says the next one goes. (A file whose records end elsewhere has
// been damaged in a way no writer can see without reading it all: a record
// pushed there may well be out of the reader's reach.)
bool reads_cleanly() {
    int fd = -1;
    if (fc_open_stack_file(stack_path.c_str(), &fd) != FFDC_SUCCESS) return false;
    fc_stack_reader_t r;
    int rc = fc_stack_reader_init(&r, fd);
    bool clean = rc == FFDC_SUCCESS || rc == FFDC_UNSUPPORTED;
    unsigned char record[FC_STACK_READ_MAX];
    pv_uint32_t length = 0;
    while (clean && (rc = fc_stack_read_next(&r, record, &length)) == 1) {
    }
    clean = clean && rc == 0 && r.pos == r.hdr.ctrl.write_pos;
    fc_close_stack_file(fd);
    return clean;
}

bool holds(const char *fid) {
    int fd = -1;
    if (fc_open_stack_file(stack_path.c_str(), &fd) != FFDC_SUCCESS) return false;
    bool found = pv::ffdc::fc_dump_stack(0, 0, fid, 1, fd, nullptr) == 1;
    fc_close_stack_file(fd);
    return found;
}

void push_records(std::uint8_t how) {
    int n = how & 3;
    bool chain = how & 4;
    std::string detail(static_cast<std::size_t>(how >> 3) * 32, 'd');
    fc_eid_t previous = {};
    for (int i = 0; i < n; ++i) {
        bool clean = reads_cleanly();
        fc_eid_t fid = {};
        int rc =
            fc_push_stack_1(&fid, chain && previous[0] != '\0' ? previous : nullptr, "res", "prod",
                            "file.sh", "1.0", 1, nullptr, detail.empty() ? "d" : detail.c_str(),
                            nullptr, "x.cat", 1, 1, "push %1$d of %2$s", i, "fuzz");
        cu_set_no_error_1();
        if (rc != 0) break;
        if (fid[0] == '\0') unsound("a push without an identifier reported success");
        if (clean && !reads_cleanly()) unsound("a push left a clean file corrupt");
        if (clean && !holds(fid)) unsound("a pushed record cannot be found");
        std::memcpy(previous, fid, sizeof previous);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    if (getenv("PV_SANDBOXED") == nullptr) {
        std::vector<char *> args = {const_cast<char *>(PV_SANDBOX)};
        for (int i = 0; i < *argc; ++i) args.push_back((*argv)[i]);
        args.push_back(nullptr);
        execv(PV_SANDBOX, args.data());
        std::perror("stack_fuzz: " PV_SANDBOX);
        std::exit(1);
    }
    mkdir("/var/adm/ffdc/stacks", 0755);
    std::string pid = std::to_string(getpid());
    stack_path = std::string(FC_STACKS_DIR) + "/fuzz." + pid + ".20010909.014640";
    setenv("FFDCSTACK", stack_path.c_str(), 1);
    setenv("FFDCORIG", pid.c_str(), 1);
    setenv("FFDCPID", pid.c_str(), 1);
    setenv("FFDCADDR", "76L.8....................", 1);  // 9.114.1.10
    setenv("FFDCPNAME", "fuzz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 1) return 0;
    if (size == 1) {
        // No file yet: the writer makes it.
        unlink(stack_path.c_str());
        push_records(data[0]);
        return 0;
    }
    int fd = open(stack_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    bool written = pwrite(fd, data + 1, size - 1, 0) == static_cast<ssize_t>(size - 1);
    if (written) read_all(fd);
    close(fd);
    if (written) push_records(data[0]);
    return 0;
}
