// Client protocol messages written by hand in big-endian order, field by
// field, each with the little-endian bytes it must become. Comments give the
// offset of each line within its item (or header); "left as it is" marks
// bytes that no rule converts.
#ifndef PV_PMSG_TESTS_HUBCP_VECTORS_H
#define PV_PMSG_TESTS_HUBCP_VECTORS_H

namespace pmsg_test {

// clang-format off
// CommandGroup, 280 bytes
const char kCommandGroupBig[] =
        "00000118"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "48554250"  // 8: magic
        "4344"  // 12: kind
        "0001"  // 14: group flags
        "00000007"  // 16: sequence
        "00000028"  // 20: header length
        "00000002"  // 24: item count
        "00000028"  // 28: item offset
        "00000070"  // 32: item offset
        "00000000"  // 36: padding
        "00000048"  // 0: length
        "8000000c"  // 4: code word
        "00010002"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0005"  // 32: target handle class
        "000a 01020304 05060708 090a0b0c 0d0e0f10"  // 34: location, then the id
        "00000001"  // 52: flags
        "00000002"  // 56: count of attribute ids
        "00000007"  // 60: id
        "00000009"  // 64: id
        "00000000"  // 68: padding
        "000000a8"  // 0: length
        "0000001a"  // 4: code word
        "00010002"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "00000060"  // 20: data area offset
        "00000048"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00000000"  // 32: sd offset
        "00000040"  // 36: sd length
        "00000003"  // 40: options
        "00000002"  // 44: attribute count
        "ffffffff"  // 48: name
        "0000000b"  // 52: id
        "00000004 00000000"  // 56: PV_INT64
        "0102030405060708"  // 64: value
        "ffffffff"  // 72: name
        "0000000c"  // 76: id
        "00000008 00000000"  // 80: PV_CHAR_PTR
        "00000040"  // 88: offset
        "00000008"  // 92: length
        "00000002"  // 96: sd count
        "00000000"  // 100: spare
        "00000002"  // 104: PV_INT32
        "00000000"  // 108: spare
        "00000007"  // 112: value
        "00000000"  // 116: upper half, not converted
        "0000000a"  // 120: PV_RSRC_HANDLE_PTR
        "00000000"  // 124: spare
        "00000028"  // 128: offset from the sd
        "00000018"  // 132: length
        "0003"  // 136: handle class
        "0001 00000001 00000002 00000003 00000004"  // 138: location, then the id
        "00000000"  // 156: padding
        "6162000000000000";  // 160: "ab"
const char kCommandGroupLittle[] =
        "18010000"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "50425548"  // 8: magic
        "4443"  // 12: kind
        "0100"  // 14: group flags
        "07000000"  // 16: sequence
        "28000000"  // 20: header length
        "02000000"  // 24: item count
        "28000000"  // 28: item offset
        "70000000"  // 32: item offset
        "00000000"  // 36: padding
        "48000000"  // 0: length
        "0c000080"  // 4: code word
        "02000100"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0500"  // 32: target handle class
        "0a00 04030201 08070605 0c0b0a09 100f0e0d"  // 34: location, then the id
        "01000000"  // 52: flags
        "02000000"  // 56: count of attribute ids
        "07000000"  // 60: id
        "09000000"  // 64: id
        "00000000"  // 68: padding
        "a8000000"  // 0: length
        "1a000000"  // 4: code word
        "02000100"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "60000000"  // 20: data area offset
        "48000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00000000"  // 32: sd offset
        "40000000"  // 36: sd length
        "03000000"  // 40: options
        "02000000"  // 44: attribute count
        "ffffffff"  // 48: name
        "0b000000"  // 52: id
        "04000000 00000000"  // 56: PV_INT64
        "0807060504030201"  // 64: value
        "ffffffff"  // 72: name
        "0c000000"  // 76: id
        "08000000 00000000"  // 80: PV_CHAR_PTR
        "40000000"  // 88: offset
        "08000000"  // 92: length
        "02000000"  // 96: sd count
        "00000000"  // 100: spare
        "02000000"  // 104: PV_INT32
        "00000000"  // 108: spare
        "07000000"  // 112: value
        "00000000"  // 116: upper half, not converted
        "0a000000"  // 120: PV_RSRC_HANDLE_PTR
        "00000000"  // 124: spare
        "28000000"  // 128: offset from the sd
        "18000000"  // 132: length
        "0300"  // 136: handle class
        "0100 01000000 02000000 03000000 04000000"  // 138: location, then the id
        "00000000"  // 156: padding
        "6162000000000000";  // 160: "ab"

// StartSession, 192 bytes
const char kStartSessionBig[] =
        "000000c0"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "48554250"  // 8: magic
        "4344"  // 12: kind
        "0001"  // 14: group flags
        "00000007"  // 16: sequence
        "00000020"  // 20: header length
        "00000001"  // 24: item count
        "00000020"  // 28: item offset
        "000000a0"  // 0: length
        "00000001"  // 4: code word
        "00010002"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00000060"  // 32: locale offset
        "00000038"  // 36: locale length
        "ffffffff 00000000"  // 40: mechanisms
        "0000000000001234"  // 48: process id
        "000000005f000000"  // 56: start seconds
        "000001f4"  // 64: microseconds
        "00000098 0000ffff 00000010 0000ffff"  // 68: program name
        "00000000"
        "00000001"  // 88: options
        "00000000"  // 92: reserved
        "00000038"  // 96: locale block length
        "00000000"  // 100: version, spare
        "00000024"  // 104: locale offset
        "00000026"  // 108: locale offset
        "00000028"  // 112: locale offset
        "0000002a"  // 116: locale offset
        "0000002c"  // 120: locale offset
        "0000002e"  // 124: locale offset
        "00000030"  // 128: locale offset
        "4300430043004300430043002e00000000000000"  // 132: names, radix, padding
        "5b5d000000000000";  // 152: "[]"
const char kStartSessionLittle[] =
        "c0000000"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "50425548"  // 8: magic
        "4443"  // 12: kind
        "0100"  // 14: group flags
        "07000000"  // 16: sequence
        "20000000"  // 20: header length
        "01000000"  // 24: item count
        "20000000"  // 28: item offset
        "a0000000"  // 0: length
        "01000000"  // 4: code word
        "02000100"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "60000000"  // 32: locale offset
        "38000000"  // 36: locale length
        "ffffffff 00000000"  // 40: mechanisms
        "3412000000000000"  // 48: process id
        "0000005f00000000"  // 56: start seconds
        "f4010000"  // 64: microseconds
        "98000000 ffff0000 10000000 ffff0000"  // 68: program name
        "00000000"
        "01000000"  // 88: options
        "00000000"  // 92: reserved
        "38000000"  // 96: locale block length
        "00000000"  // 100: version, spare
        "24000000"  // 104: locale offset
        "26000000"  // 108: locale offset
        "28000000"  // 112: locale offset
        "2a000000"  // 116: locale offset
        "2c000000"  // 120: locale offset
        "2e000000"  // 124: locale offset
        "30000000"  // 128: locale offset
        "4300430043004300430043002e00000000000000"  // 132: names, radix, padding
        "5b5d000000000000";  // 152: "[]"

// Event, 472 bytes
const char kEventBig[] =
        "000001d8"  // 0: length
        "20000006"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "00020003"  // 16: registration id
        "00000140"  // 20: data area offset
        "00000098"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"  // 32: no error: left as it is
        "ffffffff"  // 52: reserved
        "00000005"  // 56: class
        "0007"  // 60: handle class
        "0002 0000000b 0000000c 0000000d 0000000e"  // 62: location, then the id
        "00000001 00000002"
        "0000000100000002 00000003"  // 88: time
        "00000009"  // 100: attribute count
        "ffffffff"  // 104: PV_UINT32
        "00000067"  // 108: id
        "00000003 00000000"  // 112: type
        "deadbeef"  // 120: value
        "00000000"  // 124: upper half
        "ffffffff"  // 128: PV_FLOAT64
        "0000006b"  // 132: id
        "00000007 00000000"  // 136: type
        "3ff0000000000000"  // 144: 1.0
        "ffffffff"  // 152: PV_BINARY_PTR
        "0000006d"  // 156: id
        "00000009 00000000"  // 160: type
        "00000000"  // 168: offset
        "00000008"  // 172: length
        "ffffffff"  // 176: PV_BINARY_PTR absent
        "0000006d"  // 180: id
        "00000009 00000000"  // 184: type
        "ffffffff"  // 192: offset
        "00000000"  // 196: length
        "ffffffff"  // 200: PV_INT32_ARRAY
        "00000071"  // 204: id
        "0000000d 00000000"  // 208: type
        "00000008"  // 216: offset
        "00000018"  // 220: length
        "ffffffff"  // 224: PV_UINT64_ARRAY
        "00000074"  // 228: id
        "00000010 00000000"  // 232: type
        "00000020"  // 240: offset
        "00000010"  // 244: length
        "ffffffff"  // 248: PV_CHAR_PTR_ARRAY
        "00000077"  // 252: id
        "00000013 00000000"  // 256: type
        "00000030"  // 264: offset
        "00000018"  // 268: length
        "ffffffff"  // 272: PV_SD_PTR_ARRAY
        "0000007a"  // 276: id
        "00000016 00000000"  // 280: type
        "00000048"  // 288: offset
        "00000050"  // 292: length
        "ffffffff"  // 296: PV_UNKNOWN
        "00000064"  // 300: id
        "00000000 00000000"  // 304: type
        "0102030405060708"  // 312: left as it is
        "00000003"  // 320: binary length
        "aabbcc00"  // 324: bytes
        "00000002 00000000 ffffffff 00000000"  // 328: int32 array count
        "01020304 00000000"
        "00000001 00000000 0102030405060708"  // 352: uint64 array count
        "00000001 00000000"  // 368: char array count
        "00000010 00000008"  // 376: offset from the array
        "7a00000000000000"  // 384: "z"
        "00000001 00000000"  // 392: sd array count
        "00000010"  // 400: sd at 16 from the array
        "00000040"  // 404: length
        "00000001 00000000"  // 408: sd count
        "00000015 00000000"  // 416: PV_RSRC_HANDLE_PTR_ARRAY
        "00000018"  // 424: at 24 from the sd
        "00000028"  // 428: length
        "00000001 00000000"  // 432: handle array count
        "00000010"  // 440: at 16 from the handle array
        "00000018"  // 444: length
        "0005"  // 448: handle class
        "000a 000000a1 000000a2 000000a3 000000a4"  // 450: location, then the id
        "00000000";  // 468: padding
const char kEventLittle[] =
        "d8010000"  // 0: length
        "06000020"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "03000200"  // 16: registration id
        "40010000"  // 20: data area offset
        "98000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"  // 32: no error: left as it is
        "ffffffff"  // 52: reserved
        "05000000"  // 56: class
        "0700"  // 60: handle class
        "0200 0b000000 0c000000 0d000000 0e000000"  // 62: location, then the id
        "01000000 02000000"
        "0200000001000000 03000000"  // 88: time
        "09000000"  // 100: attribute count
        "ffffffff"  // 104: PV_UINT32
        "67000000"  // 108: id
        "03000000 00000000"  // 112: type
        "efbeadde"  // 120: value
        "00000000"  // 124: upper half
        "ffffffff"  // 128: PV_FLOAT64
        "6b000000"  // 132: id
        "07000000 00000000"  // 136: type
        "000000000000f03f"  // 144: 1.0
        "ffffffff"  // 152: PV_BINARY_PTR
        "6d000000"  // 156: id
        "09000000 00000000"  // 160: type
        "00000000"  // 168: offset
        "08000000"  // 172: length
        "ffffffff"  // 176: PV_BINARY_PTR absent
        "6d000000"  // 180: id
        "09000000 00000000"  // 184: type
        "ffffffff"  // 192: offset
        "00000000"  // 196: length
        "ffffffff"  // 200: PV_INT32_ARRAY
        "71000000"  // 204: id
        "0d000000 00000000"  // 208: type
        "08000000"  // 216: offset
        "18000000"  // 220: length
        "ffffffff"  // 224: PV_UINT64_ARRAY
        "74000000"  // 228: id
        "10000000 00000000"  // 232: type
        "20000000"  // 240: offset
        "10000000"  // 244: length
        "ffffffff"  // 248: PV_CHAR_PTR_ARRAY
        "77000000"  // 252: id
        "13000000 00000000"  // 256: type
        "30000000"  // 264: offset
        "18000000"  // 268: length
        "ffffffff"  // 272: PV_SD_PTR_ARRAY
        "7a000000"  // 276: id
        "16000000 00000000"  // 280: type
        "48000000"  // 288: offset
        "50000000"  // 292: length
        "ffffffff"  // 296: PV_UNKNOWN
        "64000000"  // 300: id
        "00000000 00000000"  // 304: type
        "0102030405060708"  // 312: left as it is
        "03000000"  // 320: binary length
        "aabbcc00"  // 324: bytes
        "02000000 00000000 ffffffff 00000000"  // 328: int32 array count
        "04030201 00000000"
        "01000000 00000000 0807060504030201"  // 352: uint64 array count
        "01000000 00000000"  // 368: char array count
        "10000000 08000000"  // 376: offset from the array
        "7a00000000000000"  // 384: "z"
        "01000000 00000000"  // 392: sd array count
        "10000000"  // 400: sd at 16 from the array
        "40000000"  // 404: length
        "01000000 00000000"  // 408: sd count
        "15000000 00000000"  // 416: PV_RSRC_HANDLE_PTR_ARRAY
        "18000000"  // 424: at 24 from the sd
        "28000000"  // 428: length
        "01000000 00000000"  // 432: handle array count
        "10000000"  // 440: at 16 from the handle array
        "18000000"  // 444: length
        "0500"  // 448: handle class
        "0a00 a1000000 a2000000 a3000000 a4000000"  // 450: location, then the id
        "00000000";  // 468: padding

// SetResponse, 184 bytes
const char kSetResponseBig[] =
        "000000b8"  // 0: length
        "8800001e"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00040001"  // 32: error number
        "ffffffff"  // 36: failure id
        "000000b0"  // 40: message
        "00000070"  // 44: arguments
        "00000004"  // 48: argument count
        "ffffffff"  // 52: reserved
        "0001"  // 56: handle class
        "0003 00000001 00000002 00000003 00000004"  // 58: location, then the id
        "00000001 00000002"
        "00000001"  // 84: records
        "00040002 ffffffff 000000b0"  // 88: record error
        "ffffffff"  // 100: no arguments
        "00000000"  // 104: argument count
        "00000005"  // 108: record word
        "00000000"  // 112: CU_ERROR_ARG_INT
        "00000000 fffffffe"  // 116: spare
        "00000000"  // 124: upper half
        "00000002 00000000 0102030405060708"  // 128: CU_ERROR_ARG_LONG_LONG
        "00000005 00000000"  // 144: CU_ERROR_ARG_CHAR_STR
        "000000b0 00000000"  // 152: string offset
        "00000006 00000000"  // 160: CU_ERROR_ARG_VOID_PTR
        "1122334455667788"  // 168: left as it is
        "6d73670000000000";  // 176: "msg"
const char kSetResponseLittle[] =
        "b8000000"  // 0: length
        "1e000088"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "01000400"  // 32: error number
        "ffffffff"  // 36: failure id
        "b0000000"  // 40: message
        "70000000"  // 44: arguments
        "04000000"  // 48: argument count
        "ffffffff"  // 52: reserved
        "0100"  // 56: handle class
        "0300 01000000 02000000 03000000 04000000"  // 58: location, then the id
        "01000000 02000000"
        "01000000"  // 84: records
        "02000400 ffffffff b0000000"  // 88: record error
        "ffffffff"  // 100: no arguments
        "00000000"  // 104: argument count
        "05000000"  // 108: record word
        "00000000"  // 112: CU_ERROR_ARG_INT
        "00000000 feffffff"  // 116: spare
        "00000000"  // 124: upper half
        "02000000 00000000 0807060504030201"  // 128: CU_ERROR_ARG_LONG_LONG
        "05000000 00000000"  // 144: CU_ERROR_ARG_CHAR_STR
        "b0000000 00000000"  // 152: string offset
        "06000000 00000000"  // 160: CU_ERROR_ARG_VOID_PTR
        "1122334455667788"  // 168: left as it is
        "6d73670000000000";  // 176: "msg"

// ValidValues, 144 bytes
const char kValidValuesBig[] =
        "00000090"  // 0: length
        "00000015"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "00000090"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 00000001 00000002"
        "0000000d 00000004 00000005"  // 64: attribute type PV_INT32_ARRAY
        "00000002"  // 76: records
        "fffffff6 00000000"  // 80: low
        "0000000a 00000000 00000001 00000002"  // 88: high
        "00000000 00000003"  // 104: element type
        "11223344 00000000"  // 112: low
        "55667788 00000000 00000001 00000002"  // 120: high
        "00000000 00000003";
const char kValidValuesLittle[] =
        "90000000"  // 0: length
        "15000000"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "90000000"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 01000000 02000000"
        "0d000000 04000000 05000000"  // 64: attribute type PV_INT32_ARRAY
        "02000000"  // 76: records
        "f6ffffff 00000000"  // 80: low
        "0a000000 00000000 01000000 02000000"  // 88: high
        "00000000 03000000"  // 104: element type
        "44332211 00000000"  // 112: low
        "88776655 00000000 01000000 02000000"  // 120: high
        "00000000 03000000";

// ValidValuesOfSd, 120 bytes
const char kValidValuesOfSdBig[] =
        "00000078"  // 0: length
        "00000015"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "00000070"  // 20: data area offset
        "00000008"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 00000001 00000002"
        "0000000b 00000004 00000005"  // 64: attribute type PV_SD_PTR
        "00000001"  // 76: records
        "00000000"  // 80: string offset
        "00000008"  // 84: length
        "0102030405060708 00000001 00000002"  // 88: not a number: left as it is
        "00000008 00000003"  // 104: element type PV_CHAR_PTR
        "7800000000000000";  // 112: "x"
const char kValidValuesOfSdLittle[] =
        "78000000"  // 0: length
        "15000000"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "70000000"  // 20: data area offset
        "08000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 01000000 02000000"
        "0b000000 04000000 05000000"  // 64: attribute type PV_SD_PTR
        "01000000"  // 76: records
        "00000000"  // 80: string offset
        "08000000"  // 84: length
        "0102030405060708 01000000 02000000"  // 88: not a number: left as it is
        "08000000 03000000"  // 104: element type PV_CHAR_PTR
        "7800000000000000";  // 112: "x"

// Actions, 120 bytes
const char kActionsBig[] =
        "00000078"  // 0: length
        "00000016"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff"
        "0001"  // 56: half-word
        "0002"  // 58: half-word
        "00000001 00000001 00000002 00000003"  // 60: records
        "00000004 00000005 00000006"
        "00000068"  // 88: list offset
        "00000002 00000007 00000008 00000010"  // 92: list count
        "00000011 00000020 00000021";
const char kActionsLittle[] =
        "78000000"  // 0: length
        "16000000"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff"
        "0100"  // 56: half-word
        "0200"  // 58: half-word
        "01000000 01000000 02000000 03000000"  // 60: records
        "04000000 05000000 06000000"
        "68000000"  // 88: list offset
        "02000000 07000000 08000000 10000000"  // 92: list count
        "11000000 20000000 21000000";

// Targets, 168 bytes
const char kTargetsBig[] =
        "000000a8"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "48554250"  // 8: magic
        "4344"  // 12: kind
        "0001"  // 14: group flags
        "00000007"  // 16: sequence
        "00000028"  // 20: header length
        "00000002"  // 24: item count
        "00000028"  // 28: item offset
        "00000070"  // 32: item offset
        "00000000"  // 36: padding
        "00000048"  // 0: length
        "48000003"  // 4: code word
        "00010002"  // 8: identifier
        "00000000"  // 12: response flags
        "00010001"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00000100"  // 32: class name offset
        "00000200"  // 36: selection offset
        "0102030405060708090a0b0c 00000001"  // 40: unused
        "00000002 00000003"
        "00000001 12345678"  // 64: count
        "00000038"  // 0: length
        "04000020"  // 4: code word
        "00010002"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00000300"  // 32: class name offset
        "0102030405060708090a0b0c0d0e0f10"  // 36: unused
        "00000000";  // 52: attribute count
const char kTargetsLittle[] =
        "a8000000"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "50425548"  // 8: magic
        "4443"  // 12: kind
        "0100"  // 14: group flags
        "07000000"  // 16: sequence
        "28000000"  // 20: header length
        "02000000"  // 24: item count
        "28000000"  // 28: item offset
        "70000000"  // 32: item offset
        "00000000"  // 36: padding
        "48000000"  // 0: length
        "03000048"  // 4: code word
        "02000100"  // 8: identifier
        "00000000"  // 12: response flags
        "01000100"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00010000"  // 32: class name offset
        "00020000"  // 36: selection offset
        "0102030405060708090a0b0c 01000000"  // 40: unused
        "02000000 03000000"
        "01000000 78563412"  // 64: count
        "38000000"  // 0: length
        "20000004"  // 4: code word
        "02000100"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "00030000"  // 32: class name offset
        "0102030405060708090a0b0c0d0e0f10"  // 36: unused
        "00000000";  // 52: attribute count

// DynamicAttrDef, 192 bytes
const char kDynamicAttrDefBig[] =
        "000000c0"  // 0: length
        "00000012"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "000000a8"  // 20: data area offset
        "00000018"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 00000001 00000002 00000003"
        "00000004 00000005 00000006 00000007"
        "00000008 00000009"  // 84: PV_CHAR_PTR
        "00000098"  // 92: list offset
        "00000002 0000000a"  // 96: list count
        "00000000"  // 104: value offset
        "00000008 00000008 00000008 00000010"  // 108: length
        "00000008 00000020 00000021 00000022"
        "00000023 00000024 00000025 00000030"
        "00000031 00000032 00000033"
        "610000000000000062000000000000006300000000000000";  // 168: three strings
const char kDynamicAttrDefLittle[] =
        "c0000000"  // 0: length
        "12000000"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "a8000000"  // 20: data area offset
        "18000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 01000000 02000000 03000000"
        "04000000 05000000 06000000 07000000"
        "08000000 09000000"  // 84: PV_CHAR_PTR
        "98000000"  // 92: list offset
        "02000000 0a000000"  // 96: list count
        "00000000"  // 104: value offset
        "08000000 08000000 08000000 10000000"  // 108: length
        "08000000 20000000 21000000 22000000"
        "23000000 24000000 25000000 30000000"
        "31000000 32000000 33000000"
        "610000000000000062000000000000006300000000000000";  // 168: three strings

// Enumerate, 128 bytes
const char kEnumerateBig[] =
        "00000080"  // 0: length
        "00000009"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff"
        "0001"  // 56: handle class
        "0002 00000001 00000002 00000003 00000004"  // 58: location, then the id
        "00000005"
        "00000002"  // 80: handle count
        "0003"  // 84: handle class
        "0004 00000005 00000006 00000007 00000008"  // 86: location, then the id
        "0009"  // 104: handle class
        "000a 00000009 0000000a 0000000b 0000000c"  // 106: location, then the id
        "00000000";  // 124: padding
const char kEnumerateLittle[] =
        "80000000"  // 0: length
        "09000000"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff"
        "0100"  // 56: handle class
        "0200 01000000 02000000 03000000 04000000"  // 58: location, then the id
        "05000000"
        "02000000"  // 80: handle count
        "0300"  // 84: handle class
        "0400 05000000 06000000 07000000 08000000"  // 86: location, then the id
        "0900"  // 104: handle class
        "0a00 09000000 0a000000 0b000000 0c000000"  // 106: location, then the id
        "00000000";  // 124: padding

// ClassDef, 144 bytes
const char kClassDefBig[] =
        "00000090"  // 0: length
        "00000010"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 00000001 00000002"
        "0005"  // 64: handle class
        "0006 00000001 00000002 00000003 00000004"  // 66: location, then the id
        "00000010 00000011 00000012 00000013"
        "00000014 00000015 00000016"
        "00000002 00000040 00000041 00000042"  // 112: record count
        "00000043 00000044 00000045"
        "00000000";  // 140: padding
const char kClassDefLittle[] =
        "90000000"  // 0: length
        "10000000"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff 01000000 02000000"
        "0500"  // 64: handle class
        "0600 01000000 02000000 03000000 04000000"  // 66: location, then the id
        "10000000 11000000 12000000 13000000"
        "14000000 15000000 16000000"
        "02000000 40000000 41000000 42000000"  // 112: record count
        "43000000 44000000 45000000"
        "00000000";  // 140: padding

// ActionCommands, 192 bytes
const char kActionCommandsBig[] =
        "000000c0"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "48554250"  // 8: magic
        "4344"  // 12: kind
        "0001"  // 14: group flags
        "00000007"  // 16: sequence
        "00000028"  // 20: header length
        "00000002"  // 24: item count
        "00000028"  // 28: item offset
        "00000080"  // 32: item offset
        "00000000"  // 36: padding
        "00000058"  // 0: length
        "80000021"  // 4: code word
        "00010002"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "00000040"  // 20: data area offset
        "00000018"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0002"  // 32: handle class
        "0001 00000001 00000002 00000003 00000004"  // 34: location, then the id
        "00000007"  // 52: action
        "00000000"  // 56: sd offset
        "00000018"  // 60: sd length
        "00000001 00000000"  // 64: sd count
        "00000006 00000000"  // 72: PV_FLOAT32
        "3f800000"  // 80: 1.0
        "00000000"  // 84: upper half
        "00000040"  // 0: length
        "80000026"  // 4: code word
        "00010002"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0004"  // 32: handle class
        "0003 00000001 00000002 00000003 00000004"  // 34: location, then the id
        "00000001"
        "ffffffff 00000000";  // 56: no sd
const char kActionCommandsLittle[] =
        "c0000000"  // 0: total length
        "10010100"  // 4: version, big-endian, hubcp, spare
        "50425548"  // 8: magic
        "4443"  // 12: kind
        "0100"  // 14: group flags
        "07000000"  // 16: sequence
        "28000000"  // 20: header length
        "02000000"  // 24: item count
        "28000000"  // 28: item offset
        "80000000"  // 32: item offset
        "00000000"  // 36: padding
        "58000000"  // 0: length
        "21000080"  // 4: code word
        "02000100"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "40000000"  // 20: data area offset
        "18000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0200"  // 32: handle class
        "0100 01000000 02000000 03000000 04000000"  // 34: location, then the id
        "07000000"  // 52: action
        "00000000"  // 56: sd offset
        "18000000"  // 60: sd length
        "01000000 00000000"  // 64: sd count
        "06000000 00000000"  // 72: PV_FLOAT32
        "0000803f"  // 80: 1.0
        "00000000"  // 84: upper half
        "40000000"  // 0: length
        "26000080"  // 4: code word
        "02000100"  // 8: identifier
        "00000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "ffffffff"  // 20: data area offset
        "00000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0400"  // 32: handle class
        "0300 01000000 02000000 03000000 04000000"  // 34: location, then the id
        "01000000"
        "ffffffff 00000000";  // 56: no sd

// ActionResponse, 112 bytes
const char kActionResponseBig[] =
        "00000070"  // 0: length
        "80000021"  // 4: code word
        "00010002"  // 8: identifier
        "00000001"  // 12: response flags
        "ffffffff"  // 16: registration id
        "00000068"  // 20: data area offset
        "00000008"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff"
        "0002"  // 56: handle class
        "0001 00000001 00000002 00000003 00000004"  // 58: location, then the id
        "00000001 00000002"
        "00000002"  // 84: sd count
        "00000000"  // 88: sd offset
        "00000008"  // 92: length
        "ffffffff 00000000"  // 96: absent
        "00000000 00000000";  // 104: empty sd
const char kActionResponseLittle[] =
        "70000000"  // 0: length
        "21000080"  // 4: code word
        "02000100"  // 8: identifier
        "01000000"  // 12: response flags
        "ffffffff"  // 16: registration id
        "68000000"  // 20: data area offset
        "08000000"  // 24: data area length
        "00000000"  // 28: reserved, not converted
        "0000000000000000000000000000000000000000"
        "ffffffff"
        "0200"  // 56: handle class
        "0100 01000000 02000000 03000000 04000000"  // 58: location, then the id
        "01000000 02000000"
        "02000000"  // 84: sd count
        "00000000"  // 88: sd offset
        "08000000"  // 92: length
        "ffffffff 00000000"  // 96: absent
        "00000000 00000000";  // 104: empty sd

// clang-format on

}  // namespace pmsg_test

#endif
