# The shared value conversion, through PV::TypemapTest.
use strict;
use warnings;
use Test::More;
use PvTest;
use PV::TypemapTest;

my $T = 'PV::TypemapTest';
my $whole = 'unpack_simple_value: not a whole number in the range of data type %d';
sub w { [map { my ($f, @a) = @$_; sprintf($f, @a) } @_] }

# [name, data type, Perl value, status, value back, warnings]
my @roundtrips = (
    ['int32 -1',             2, -1,            0, -1],
    ['int32 low 32 bits',    2, 2**32 + 5,     0, 5],
    ['uint32 max as text',   3, 4294967295,    0, '4294967295'],
    ['uint32 from -1',       3, -1,            0, '4294967295'],
    ['int64 min text',       4, '-9223372036854775808', 0, '-9223372036854775808'],
    ['int64 integer',        4, 9223372036854775807, 0, '9223372036854775807'],
    ['int64 integral number', 4, 1e15,         0, '1000000000000000'],
    ['int64 1e+20',          4, 1e20,          1, undef, w([$whole, 4])],
    ['int64 abc',            4, 'abc',         1, undef, w([$whole, 4])],
    ['int64 fraction',       4, 1.5,           1, undef, w([$whole, 4])],
    ['int64 past max text',  4, '9223372036854775808', 1, undef, w([$whole, 4])],
    ['int64 undef',          4, undef,         1, undef, w([$whole, 4])],
    ['uint64 max text',      5, '18446744073709551615', 0, '18446744073709551615'],
    ['uint64 from -1',       5, -1,            1, undef, w([$whole, 5])],
    ['uint64 text -1',       5, '-1',          1, undef, w([$whole, 5])],
    ['uint64 past max',      5, '18446744073709551616', 1, undef, w([$whole, 5])],
    ['float32 rounds',       6, 0.1,           0, unpack('f', pack('f', 0.1))],
    ['float64',              7, 0.1,           0, 0.1],
    ['string to its NUL',    8, "ab\0cd",      0, 'ab'],
    ['binary',               9, {length => 3, image => "a\0bcd"}, 0, {length => 3, image => "a\0b"}],
    ['binary not a hash',    9, [1],           1, undef, w(['unpack_simple_value: value array not correct'])],
    ['binary past image',    9, {length => 5, image => 'ab'}, 1, undef,
     w(['unpack_simple_value: binary length 5 beyond its image of 2 bytes'])],
    ['binary no length',     9, {image => 'ab'}, 1, undef,
     w(['unpack_simple_value: binary needs "length" and "image"'])],
    ['handle',              10, [5, 3, 1, 2, 3, 4], 0, [5, 3, 1, 2, 3, 4]],
    ['handle bit 31 id',    10, [0, 0, -2147483648, 0, 0, 0], 0, [0, 0, -2147483648, 0, 0, 0]],
    ['handle undef half',   10, [5, undef, 1, 2, 3, 4], 0, [5, 0, 1, 2, 3, 4]],
    ['handle low 16 bits',  10, [0x12345, 0x10002, 1, 2, 3, 4], 0, [0x2345, 2, 1, 2, 3, 4]],
    ['handle not array',    10, 'x',           1, undef, w(['unpack_simple_value: value array not correct'])],
    ['sd',                  11, [{type => 2, value => 7}, {type => 8, value => 's'},
                                 {type => 19, value => ['a', 'b']}], 0,
                                [{type => 2, value => 7}, {type => 8, value => 's'},
                                 {type => 19, value => ['a', 'b']}]],
    ['sd holding an sd',    11, [{type => 11, value => []}], 0, undef,
     w(['pack_sd: SDs cannont contain SDs or SD Arrays'])],
    ['sd not array',        11, {},            1, undef,
     w(['calc_sd_memory: input reference not array'], ['unpack_sd: input reference not array'])],
    ['sd inner not hash',   11, [[]],          1, undef, w(['unpack_sd: inner reference not hash'])],
    ['sd element no value', 11, [{type => 2}], 1, undef,
     w(['unpack_sd: element 0 needs "type" and "value"'])],
    ['sd element fails',    11, [{type => 4, value => 'x'}, {type => 2, value => 1}], 1, undef,
     w([$whole, 4])],
    ['int32 array',         13, [1, -2],       0, [1, -2]],
    ['uint32 array',        14, [4294967295],  0, ['4294967295']],
    ['int64 array',         15, ['-5', 6],     0, ['-5', '6']],
    ['uint64 array',        16, ['7'],         0, ['7']],
    ['float32 array',       17, [0.5],         0, [0.5]],
    ['float64 array',       18, [0.25, -1],    0, [0.25, -1]],
    ['string array',        19, ['a', ''],     0, ['a', '']],
    ['binary array',        20, [{length => 1, image => 'z'}], 0, [{length => 1, image => 'z'}]],
    ['handle array',        21, [[1, 2, 3, 4, 5, 6]], 0, [[1, 2, 3, 4, 5, 6]]],
    ['sd array',            22, [[{type => 2, value => 1}], []], 0, [[{type => 2, value => 1}], []]],
    ['empty array',         13, [],            0, []],
    ['array not array',     19, 'a',           1, undef, w(['unpack_array_value: value array not correct'])],
    ['array first fails',   15, ['x', 1],      1, undef, w([$whole, 4])],
    ['array hole',          13, do { my @a; $a[1] = 1; \@a }, 1, undef,
     w(['unpack_simple_value: no value for data type %d', 2])],
    ['unknown',              0, 1,             1, undef, w(['unpack_value_t: unsupported data type 0'])],
    ['none',                 1, 1,             1, undef, w(['unpack_value_t: unsupported data type 1'])],
    ['sbs',                 12, 1,             1, undef, w(['unpack_value_t: unsupported data type 12'])],
    ['above 22',            23, 1,             1, undef, w(['unpack_value_t: unsupported data type 23'])],
);
for my $c (@roundtrips) {
    my ($name, $type, $in, $status, $back, $warnings) = @$c;
    my ($w, $st, $out) = warnings_of { PV::TypemapTest::roundtrip($type, $in) };
    is($st, $status, "$name: status");
    is_deeply($out, $back, "$name: value back");
    is_deeply($w, $warnings || [], "$name: warnings");
}

# Native values into Perl: [name, data type, cell bytes, Perl value]
for my $c (['unknown', 0, '', undef], ['none', 1, '', 'pv_none'], ['sbs', 12, '', undef],
           ['above 22', 23, '', undef], ['uint32 max', 3, pack('L', 4294967295), '4294967295'],
           ['int32 -1', 2, pack('l', -1), -1], ['uint64 max', 5, pack('Q', ~0), '18446744073709551615'],
           ['int64 min', 4, pack('q', -9223372036854775807 - 1), '-9223372036854775808']) {
    my ($name, $type, $bytes, $want) = @$c;
    is_deeply(PV::TypemapTest::pack_cell($type, $bytes), $want, "into Perl: $name");
}

# Native layout and sizes: [name, data type, Perl value, bytes of the first block, size]
my $cell = sub { my ($fmt, @v) = @_; my $b = pack($fmt, @v); $b . "\0" x (8 - length $b) };
for my $c (
    ['int32', 2, -1, $cell->('l', -1), 8],
    ['int64', 4, '-2', pack('q', -2), 8],
    ['float64', 7, 0.5, pack('d', 0.5), 8],
    ['string', 8, 'ab', "ab\0", 3],
    ['binary', 9, {length => 2, image => 'xy'}, pack('L', 2) . 'xy', 6],
    ['handle', 10, [5, 3, 1, 2, 3, 4], pack('L5', 3 * 65536 + 5, 1, 2, 3, 4), 20],
    ['sd', 11, [{type => 2, value => 7}, {type => 8, value => 'ab'}], undef, 8 + 32 + 3],
    ['sd of numbers', 11, [{type => 2, value => 7}], pack('LL', 1, 0) . pack('LL', 2, 0) . $cell->('l', 7), 24],
    ['int32 array', 13, [1, 2], pack('LL', 2, 0) . $cell->('l', 1) . $cell->('l', 2), 24],
    ['string array', 19, ['a', 'bc'], undef, 8 + 16 + 2 + 3],
    ['handle array', 21, [[1], [2]], undef, 8 + 16 + 40],
    ['sd array', 22, [[{type => 2, value => 1}]], undef, 8 + 8 + 24],
) {
    my ($name, $type, $in, $bytes, $size) = @$c;
    my ($st, $native) = PV::TypemapTest::native($type, $in);
    is($st, 0, "native $name: status");
    is(unpack('H*', $native), unpack('H*', $bytes), "native $name: bytes") if defined $bytes;
    is(PV::TypemapTest::size($type, $in), $size, "size $name");
}
for my $c ([1, 1, 'calc_memory_reqs: unsupported data type 1'],
           [19, 'x', 'calc_memory_reqs: input reference not array'],
           [11, 'x', 'calc_sd_memory: input reference not array']) {
    my ($type, $in, $warning) = @$c;
    my ($w, $size) = warnings_of { PV::TypemapTest::size($type, $in) };
    is($size, 0, "size of a bad $type");
    is_deeply($w, [$warning], "size warning of a bad $type");
}

# Per-type conversions: [name, sub, argument, result, warnings]
my @per_type = (
    ['data element', 'data_element', {type => 8, value => 'x'}, {type => 8, value => 'x'}],
    ['data element type text', 'data_element', {type => '8', value => 'x'}, undef,
     ['XS_unpack_data_element_tPtr: data_type not an INT']],
    ['data element not hash', 'data_element', [], undef],
    ['handle by value', 'handle', [5, 3, 1, 2, 3, 4], [5, 3, 1, 2, 3, 4]],
    ['handle by value not array', 'handle', 'x', [0, 0, 0, 0, 0, 0],
     ['XS_unpack_resource_handle_t: rv was not an AV ref']],
    ['handle pointer', 'handle_ptr', [1, 2], [1, 2, 0, 0, 0, 0]],
    ['handle pointer not array', 'handle_ptr', 'x', undef,
     ['XS_unpack_resource_handle_tPtr: rv was not an AV ref']],
    ['handle array', 'handle_array', [[1, 2, 3, 4, 5, 6], [7]], [[1, 2, 3, 4, 5, 6], [7, 0, 0, 0, 0, 0]]],
    ['handle array bad entry', 'handle_array', [[1], 'x'], undef,
     ['XS_unpack_resource_handle_array_tPtr: rv was not an AV ref']],
    ['handle array not array', 'handle_array', 'x', undef],
    ['resource id', 'id_ext', [1, 2, 3, 4], [1, 2, 3, 4]],
    ['resource id non-integers', 'id_ext', [4294967295, '5', 2], [4294967295, 0, 2, 0]],
    ['resource id not array', 'id_ext', 'x', [0, 0, 0, 0], ['XS_unpack_resource_id_ext_t: rv was not an AV ref']],
    ['string list out', 'pack_string_list', ['a', 'b'], ['a', 'b']],
    ['sd array type', 'sd_array', [[{type => 2, value => 1}], []], [[{type => 2, value => 1}], []]],
    ['sd array not array', 'sd_array', 'x', undef,
     ['XS_unpack_structured_data_array_tPtr: must be pointer to AV']],
    ['sd array bad entry', 'sd_array', ['x'], undef,
     ['XS_unpack_structured_data_array_tPtr: rv was not an AV ref']],
    ['sd pointer', 'sd_ptr', [{type => 2, value => 1}], \[{type => 2, value => 1}]],
    ['value record in', 'value_in', 1, 0, ['XS_unpack_value_tPtr: INPUT function not implemented']],
);
for my $c (@per_type) {
    my ($name, $sub, $in, $want, $warnings) = @$c;
    no strict 'refs';
    my ($w, $out) = warnings_of { &{"${T}::$sub"}($in) };
    is_deeply($out, $want, "$name: result");
    is_deeply($w, $warnings || [], "$name: warnings");
}
is_deeply(PV::TypemapTest::id_ext(PV::TypemapTest::id_ext([1, 4294967295, 3, 0])), [1, 4294967295, 3, 0],
          'resource id out and back in');
is_deeply(PV::TypemapTest::value_out(8, 'x'), 'x', 'value record out');
{
    my ($w, $st) = warnings_of { PV::TypemapTest::data_element_status({type => 2}) };
    is($st, 1, 'data element without a value does not convert');
    is_deeply($w, ['XS_unpack_data_element_tPtr: value required'], 'and says so');
}

# String lists: [name, argument, list, count, bad, warnings]
for my $c (['empty', [], undef, 0, 0, []],
           ['with a number', ['a', 5], ['a', undef], 2, 1,
            ['XS_unpack_char_ptr_tPtr: array elem 1 was not a string.']],
           ['hole in the middle', ['a', 5, 'b'], ['a', undef, 'b'], 3, 1,
            ['XS_unpack_char_ptr_tPtr: array elem 1 was not a string.']],
           ['not array', 'x', undef, 0, 1, ['XS_unpack_char_ptr_tPtr: rv was not an AV ref']]) {
    my ($name, $in, $list, $count, $bad, $warnings) = @$c;
    my ($w, @out) = warnings_of { PV::TypemapTest::string_list($in) };
    is_deeply(\@out, [$list, $count, $bad], "string list $name");
    is_deeply($w, $warnings, "string list $name: warnings");
}

# Debug print: [data type, Perl value, printed]
for my $c (
    [2, -5, "\tdata_type: pv_int32_t 2\n\tvalue    : -5\n"],
    [7, 0.5, "\tdata_type: pv_float64_t 7\n\tvalue    : 0.500000\n"],
    [9, {length => 2, image => "\x80a"}, "\tdata_type: pv_binary_ptr 9\n\tlength:    2\n\tvalue   :\t ffffff80\t 61\n"],
    [10, [5, 3, 1, 2, 3, 4],
     "\tdata_type: pv_resource_handle_ptr_t 10\n\tvalue    : 0x0005 0x0003 0x00000001 0x00000002 0x00000003 0x00000004\n"],
    [13, [1], "\tdata_type: pv_int32_array 13\n\telement_count:            1\n\tdata_type: pv_int32_t 2\n\tvalue    : 1\n"],
    [21, [], "\tdata_type: pv_rsrc_handle_ptr_array 21\n\telement_count:                      0\n"],
    [11, [{type => 8, value => 'q'}],
     "\tdata_type: pv_sd_ptr 11\n\telement_count:       1\n\tdata_type: pv_char_ptr_t 8\n\tvalue    : q\n"],
    [1, undef, "\tdata_type: pv_none\n\tvalue    : pv_none\n"],
    [12, undef, "display_pv_value_t: data_type 12 not supported yet\n"],
) {
    my ($type, $in, $want) = @$c;
    is(stdout_of { PV::TypemapTest::display($type, $in) }, $want, "display of type $type");
}

done_testing;
