// Arbitrary bytes as an error stack file, through the reader, the record
// parser, the description rebuilt from a record, and the arrangement of the
// report views: what ffdc_stackrpt and ffdc_clear meet in a file that any
// process of a capture environment can write.
#include <pv/cu.h>
#include <pv/ffdc_stack.h>
#include <pv/ffdc_util.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "stack_report.h"

namespace {

int stack_file() {
    static int fd = memfd_create("stack", MFD_CLOEXEC);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    int fd = stack_file();
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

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
    return 0;
}
