// Message formats as catalogs and other components supply them, rendered
// with a fixed vector that holds one argument of every type, by position:
//   1 INT, 2 LONG, 3 LONG_LONG, 4 DOUBLE, 5 CHAR_STR, 6 VOID_PTR, 7 INT.
// Whatever the format, rendering gives a text of at most 8191 bytes, and a
// conversion can only use an argument of the type it prints.
#include <pv/cu.h>

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string format(reinterpret_cast<const char *>(data), size);
    static int anchor;
    static char word[] = "abcdef";
    cu_error_arg_t args[7];
    args[0].cu_arg_type = CU_ERROR_ARG_INT;
    args[0].cu_arg_value.cu_arg_int = 42;
    args[1].cu_arg_type = CU_ERROR_ARG_LONG;
    args[1].cu_arg_value.cu_arg_long = -7;
    args[2].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
    args[2].cu_arg_value.cu_arg_long_long = 1000001;
    args[3].cu_arg_type = CU_ERROR_ARG_DOUBLE;
    args[3].cu_arg_value.cu_arg_double = 2.5;
    args[4].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    args[4].cu_arg_value.cu_arg_char_str = word;
    args[5].cu_arg_type = CU_ERROR_ARG_VOID_PTR;
    args[5].cu_arg_value.cu_arg_void_ptr = &anchor;
    args[6].cu_arg_type = CU_ERROR_ARG_INT;
    args[6].cu_arg_value.cu_arg_int = 3;
    char *text = nullptr;
    char *r = cu_fmt_errmsg_1(format.c_str(), args, 7, &text);
    if (r == nullptr || r != text || std::strlen(r) > 8191) __builtin_trap();
    cu_rel_errmsg_1(r);
    return 0;
}
