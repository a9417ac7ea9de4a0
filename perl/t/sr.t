# PV::SR on trees under the sandbox's /var/pv.
use strict;
use warnings;
use Errno qw(EINVAL);
use File::Path qw(make_path);
use Test::More;
use PvTest;
use PV::SR;

my $base = '/var/pv/XK/registry/perl';
make_path($base);

my $tree = PV::SR::tree_handle_t->new;
is(PV::SR::open_tree($tree, 0, 0), 0, 'open_tree');
is(PV::SR::mount_local_tree($tree, '/P', "$base/p", 1), 0, 'mount_local_tree');

my @columns = (
    {name => 'K', type => 8,  qualifier => 3, default => ''},
    {name => 'I', type => 2,  qualifier => 1, default => -1},
    {name => 'L', type => 4,  qualifier => 1, default => '-1'},
    {name => 'B', type => 9,  qualifier => 1, default => {length => 2, image => "z\0"}},
    {name => 'H', type => 10, qualifier => 1, default => [1, 2, 3, 4, 5, 6]},
    {name => 'S', type => 11, qualifier => 1, sd_defn => [['a', 'b', 'c'], [2, 8]]},
    {name => 'A', type => 19, qualifier => 1, default => ['x']},
);
my $table = PV::SR::table_handle_t->new;
is(PV::SR::create_table($tree, '/P/t', \@columns, $table), 0, 'create_table');

my $sd = [{type => 2, value => 1}, {type => 8, value => 'x'}];
is(PV::SR::add_row($table, ['K', 'I', 'S'], [['k1', 5, $sd], [8, 2, 11]]), 0, 'add_row k1');
is(PV::SR::add_row($table, ['K', 'A'], [['k2', ['p', 'q']], [8, 19]]), 0, 'add_row k2');

my $k1 = {type => 8, value => 'k1'};
is_deeply([PV::SR::get_field_by_key($table, $k1, 'S', {type => 11})], [0, {type => 11, value => $sd}],
          'get_field_by_key gives the code and the field');
is_deeply([PV::SR::get_field_by_key($table, {type => 8, value => 'nope'}, 'I', {type => 2})], [405],
          'get_field_by_key of a missing row gives the code alone');
is_deeply([PV::SR::get_fields_by_key($table, {type => 8, value => 'k2'}, ['I', 'A'], [[], [2, 19]])],
          [0, [[-1, ['p', 'q']], [2, 19], 2]], 'get_fields_by_key with a template of types');
is(PV::SR::set_field_by_key($table, $k1, 'I', {type => 2, value => 6}), 0, 'set_field_by_key');
is(PV::SR::set_fields_by_key($table, $k1, ['L', 'A'], [['-9', ['r']], [4, 19]]), 0, 'set_fields_by_key');
is_deeply([PV::SR::get_fields_by_key($table, $k1, ['I', 'L', 'A'], [[0, 0, []], [2, 4, 19]])],
          [0, [[6, '-9', ['r']], [2, 4, 19], 3]], 'fields read back, a filled template too');

# Rows by index: find k1's row, then change it through the index.
my ($rc, $first) = PV::SR::get_field_by_index($table, 0, 'K', {type => 8});
is($rc, 0, 'get_field_by_index');
my $row = $first->{value} eq 'k1' ? 0 : 1;
is(PV::SR::set_field_by_index($table, $row, 'I', {type => 2, value => 7}), 0, 'set_field_by_index');
is(PV::SR::set_fields_by_index($table, $row, ['I'], [[8], [2]]), 0, 'set_fields_by_index');
is_deeply([PV::SR::get_fields_by_index($table, $row, ['I', 'K'], [[], [2, 8]])], [0, [[8, 'k1'], [2, 8], 2]],
          'get_fields_by_index');
is_deeply([PV::SR::get_field_by_index($table, 9, 'I', {type => 2})], [408], 'a row index past the end');

# Selections.
my $all = PV::SR::table_handle_t->new;
is(PV::SR::select($table, [], 0, $all, ''), 0, 'select "" with no names');
my $md = PV::SR::table_metadata_t->new;
is(PV::SR::get_table_metadata($all, 1, $md), 0, 'metadata of the selection');
is($md->getNumRows, 2, 'every row selected');
is($md->getNumColumns, 8, 'every column selected');
my $one = PV::SR::table_handle_t->new;
is(PV::SR::select($table, ['K', 'I'], 1, $one, 'I == 8'), 0, 'select one name by an expression');
is(PV::SR::get_table_metadata($one, 1, $md), 0, 'metadata of the narrow selection');
is_deeply([$md->getNumRows, $md->getColumnList(0)], [1, 'RowChangeCounter K '],
          'one row, the count of names taken');
is(PV::SR::close_table($one), 0, 'close a selection');
for my $c (['$s marker', '$s == K', 558], ['$UL marker', 'I == $ul', 558], ['$rh marker', '$RH', 558],
           ['unknown marker', 'I == $x', 552], ['bad expression', 'I ==', undef]) {
    my ($name, $sel, $want) = @$c;
    my $r = PV::SR::select($table, [], 0, $one, $sel);
    if (defined $want) { is($r, $want, "select with $name") } else { ok($r != 0, "select with $name fails") }
}
is(PV::SR::delete_rows($table, 'K == $s'), 558, 'delete_rows refuses a marker');

# Metadata getters over the table's own metadata.
is(PV::SR::get_table_metadata($table, 1, $md), 0, 'get_table_metadata with columns');
is($md->getName, '/t', 'getName');
is_deeply([$md->getNumRows, $md->getNumColumns, $md->getProperties], [2, 8, 0], 'row, column counts, properties');
is($md->getColumnList(99), 'RowChangeCounter K I L B H S A ', 'getColumnList');
is_deeply([map { $md->getColumnQualifier($_) } qw(K I nope)], [3, 1, 0], 'getColumnQualifier');
is($md->getColumnProperties('nope'), 0, 'getColumnProperties of no column');
is_deeply([$md->getIntDefVal('I'), $md->getUIntDefVal('I'), $md->getIntDefVal('nope')], [-1, 4294967295, 0],
          'int defaults');
is_deeply([$md->getLongDefVal('L'), $md->getULongDefVal('L'), $md->getLongDefVal('nope')],
          ['-1', '18446744073709551615', undef], '64-bit defaults as text');
is_deeply([$md->getBinLen('B'), $md->getBinaryDefVal('B'), $md->getBinaryDefVal('nope')], [2, "z\0", undef],
          'binary default');
is_deeply([$md->getStringDefVal('K'), $md->getStringDefVal('nope')], ['', undef], 'string default');
my $type = 77;
is($md->getColumnType('L', $type), 0, 'getColumnType of a column');
is($type, 4, 'gives its type');
$type = '12abc';
{
    no warnings 'numeric';
    is($md->getColumnType('nope', $type), 1, 'getColumnType of no column');
}
is($type, 12, 'leaves the number it held');
my $handle = 'mine';
is($md->getRsrcHdlDefVal('H', $handle), 0, 'getRsrcHdlDefVal');
is($handle, '"0x00020001 0x00000003 0x00000004 0x00000005 0x00000006"', 'quoted handle text');
$handle = 42;
is($md->getRsrcHdlDefVal('nope', $handle), 1, 'getRsrcHdlDefVal of no column');
is($handle, '42', 'leaves its own value as text');
my ($defs) = $md->getColumnDefs;
is_deeply($defs->[6], {name => 'S', type => 11, qualifier => 1, properties => 0, default => [],
                       sd_defn => [['a', 'b'], [2, 8]]}, 'an sd_defn of three names and two types has two fields');
is_deeply($defs->[4]{default}, {length => 2, image => "z\0"}, 'getColumnDefs converts defaults');
ok(!exists $defs->[1]{sd_defn}, 'no sd_defn where the column has none');

# Metadata without columns, and the empty metadata of a new object.
my $bare = PV::SR::table_metadata_t->new;
my ($w, @got) = warnings_of { ($bare->getColumnDefs, $bare->getName) };
is_deeply([\@got, $w], [[undef, undef], []], 'a new metadata object has no columns and no name, silently');
is(PV::SR::get_table_metadata($table, 0, $bare), 0, 'get_table_metadata without columns');
is_deeply([$bare->getNumColumns, $bare->getColumnDefs, $bare->getColumnList(0), $bare->getColumnQualifier('K')],
          [8, undef, '', 0], 'column lookups find nothing, the count stays');
is(PV::SR::free_table_metadata($bare), 0, 'free_table_metadata');
is(PV::SR::free_table_metadata($bare), 207, 'its own metadata is not released again');
is($bare->getName, undef, 'after the release it is empty again');

# Directories.
is(PV::SR::create_directory($tree, '/P/d', 1, 0), 0, 'create_directory');
is(PV::SR::change_current_directory($tree, '/P'), 0, 'change_current_directory');
my $cwd = 'before';
is(PV::SR::get_current_directory($tree, $cwd), 0, 'get_current_directory');
is($cwd, '/P', 'sets the caller variable');
my ($et, $es) = (9, 9);
is(PV::SR::is_in_directory($tree, '/P', 't', $et, $es), 0, 'is_in_directory');
is_deeply([$et, $es], [1, 1], 'a persistent table');
($et, $es) = (9, 9);
PV::SR::is_in_directory($tree, '/P', 'nothing', $et, $es);
is_deeply([$et, $es], [0, 0], 'both 0 for an absent entry');
my $list = PV::SR::entry_metadata_t->new;
is(PV::SR::get_directory_list($tree, '/P', 0, $list), 0, 'get_directory_list');
my %entries = map { ($list->getName($_) => [$list->getType($_), $list->getStorage($_)]) }
    0 .. $list->get_array_count - 1;
is_deeply(\%entries, {'/d' => [2, 1], '/t' => [1, 1]}, 'names, types and storage of the entries');
is_deeply([$list->getName(-1), $list->getName(2)], [undef, undef], 'no entry outside the listing');
isnt(PV::SR::get_directory_list($tree, '/P/none', 0, $list), 0, 'a listing that fails');
is_deeply([$list->get_array_count, $list->getName(0)], [0, undef], 'leaves no entries');
is(PV::SR::free_directory_list($list), 207, 'nothing to release');
is(PV::SR::copy_entry($tree, '/P/t', '/P/t2', 0), 0, 'copy_entry');
is(PV::SR::move_entry($tree, '/P/t2', '/P/t3', 0), 0, 'move_entry');
is(PV::SR::delete_table($tree, '/P/t3'), 0, 'delete_table');
is(PV::SR::delete_directory($tree, '/P/d', 0), 0, 'delete_directory');

# Columns and tables through a table handle.
is(PV::SR::add_columns($table, [{name => 'N', type => 7, qualifier => 1, default => 0.5}]), 0, 'add_columns');
is(PV::SR::change_column_name($table, 'N', 'M'), 0, 'change_column_name');
is(PV::SR::change_default_value($table, 'M', {type => 7, value => 1.5}), 0, 'change_default_value');
PV::SR::get_table_metadata($table, 1, $md);
is($md->getDoubleDefVal('M'), 1.5, 'the new default');
is(PV::SR::delete_columns($table, ['M'], 1), 0, 'delete_columns');
is(PV::SR::copy_table($table, '/P/c', 0), 0, 'copy_table');
my $copy = PV::SR::table_handle_t->new;
is(PV::SR::open_table($tree, '/P/c', PV::SR::SR_READ() | PV::SR::SR_WRITE(), $copy), 0, 'open_table');
is(PV::SR::move_table($copy, '/P/m', 0), 0, 'move_table');
like(stdout_of { PV::SR::dump_table($table) }, qr/name\s+: RowChangeCounter/, 'dump_table prints the table');
like(stdout_of { PV::SR::dump_tree($tree) }, qr{/P}, 'dump_tree prints the tree');
is(PV::SR::delete_rows($table, ''), 0, 'delete_rows ""');
PV::SR::get_table_metadata($table, 0, $md);
is($md->getNumRows, 0, 'empties the table');
PV::SR::free_table_metadata($md);

# close_table empties its object whatever the interface says.
my $doomed = PV::SR::table_handle_t->new;
is(PV::SR::open_table($tree, '/P/t', 1, $doomed), 0, 'open another handle');
is(PV::SR::close_table($doomed), 0, 'close_table');
like(stdout_of { $doomed->print }, qr/sr_table_handle is 0  0   0\n/, 'the object holds handle 0');
is(PV::SR::close_table($doomed), 30, 'closing handle 0 is an error');
like(stdout_of { $doomed->print }, qr/sr_table_handle is 0  0   0\n/, 'and the object still holds 0');

# Calls the interface does not implement.
my $id = PV::SR::resource_id_t->new;
is($id->Entry([1, 2, 3, 4]), 0, 'Entry sets the id');
is_deeply([$id->Entry], [0, [1, 2, 3, 4]], 'Entry reads it back');
is(PV::SR::lock_tables(1, '10', $id), 1, 'lock_tables with three arguments');
is(PV::SR::lock_tables(0, '10', $id, undef, [$table], [$table]), 1, 'lock_tables with both lists');
($w, $rc) = warnings_of { PV::SR::lock_tables(0, '10', $id, undef, {}) };
is_deeply([$rc, $w], [1, ['SvTYPE for input: 12']], 'a first list that is no array counts as empty');
($w, $rc) = warnings_of { PV::SR::lock_tables(0, '10', $id, undef, [$table, 5]) };
is_deeply([$rc, $w], [undef, ['PV::SR::table_handle_t: Entry 1 is not a blessed object']], 'a list entry that is no object');
($w, $rc) = warnings_of { PV::SR::lock_tables(0, '1.5', $id) };
is($rc, undef, 'a time-out that is not a whole number');
is(PV::SR::unlock_tables($id), 1, 'unlock_tables');
is(PV::SR::who_has_lock($tree, '/P/t', $id), 1, 'who_has_lock');
is(PV::SR::mount_global_tree($tree, '/G', $id), 1, 'mount_global_tree');
is(PV::SR::mount_directory($tree, '/G', $id), 1, 'mount_directory');
is(PV::SR::join($table, 'a', ['K'], 1, $table, 'b', ['K'], 1, 'K', $one, ''), 1, 'join');
is(PV::SR::server_acknowledge(), 1, 'server_acknowledge');

# Constants and the environment.
for my $c (['SR_READ', 1, 0], ['SR_WRITE', 2, 0], ['SR_METADATA', 4, 0], ['SR_BLOCKING', 1, 0],
           ['SR_NONBLOCKING', 0, 0], ['SR_ACLS_PLACEHOLDER', 0, 0], ['sr_read', 0, EINVAL],
           ['SR_REA', 0, EINVAL], ['XSR_READ', 0, EINVAL]) {
    my ($name, $value, $errno) = @$c;
    $! = 0;
    my $got = PV::SR::constant($name, 0);
    is_deeply([$got, $! + 0], [$value, $errno], "constant $name");
}
is(PV::SR::putenv('PV_PERL_TEST=from putenv'), 0, 'putenv');
is(`sh -c 'echo \$PV_PERL_TEST'`, "from putenv\n", 'a child sees the variable');

# Wrong argument counts die with the usage text.
for my $c (['open_table', [1, 2, 3], 'open_table(tree_handle, table_name, mode, result_table_handle)'],
           ['server_acknowledge', [1], 'server_acknowledge()'],
           ['lock_tables', [1, 2], 'lock_tables(blocking_flag, timeout, lock_id, ...)'],
           ['select', [1, 2, 3, 4], 'select(table_handle, column_names, array_count,result_table_handle, selection_string)'],
           ['constant', [1], 'constant(name,arg)'],
           ['entry_metadata_t::getStorage', [1], 'entry_metadata_t::getStorage(self,index)'],
           ['entry_metadata_t::getName', [1], 'entry_metadata_t::getName(self, index)'],
           ['resource_id_t::Entry', [], 'resource_id_t::Entry(self, ...)'],
           ['tree_handle_t::new', [], 'tree_handle_t::new(CLASS)'],
           ['copy_entry', [], 'copy_entry(TreeHandle, source_entry_name, target_entry_name, overwrite)']) {
    my ($sub, $args, $text) = @$c;
    no strict 'refs';
    eval { &{"PV::SR::$sub"}(@$args) };
    like($@, qr/^\QUsage: PV::SR::$text\E at /, "usage of $sub");
}

# Object arguments: the first bad one is named, nothing else is looked at.
my @bad = (
    ['a plain scalar as result', sub { PV::SR::open_table($tree, '/P/t', 1, \my $x) },
     'PV::SR::sr_open_table() -- result_table_handle is not a blessed SV reference'],
    ['a bad tree first', sub { PV::SR::open_table('x', '/P/t', 1, 'y') },
     'PV::SR::sr_open_table() -- tree_handle is not a blessed SV reference'],
    ['an object of another class', sub { PV::SR::close_tree($table) },
     'PV::SR::sr_close_tree() -- TreeHandle is not a blessed SV reference'],
    ['a hash object', sub { PV::SR::close_table(bless {}, 'PV::SR::table_handle_t') },
     'PV::SR::sr_close_table() -- table_handle is not a blessed SV reference',
     'PV::SR::table_handle_t::DESTROY() -- self is not a blessed SV reference'],
    ['metadata as handle', sub { PV::SR::get_table_metadata($md, 1, $md) },
     'PV::SR::sr_get_table_metadata() -- table_handle is not a blessed SV reference'],
    ['a bad self', sub { PV::SR::table_metadata_t::getName('x') },
     'PV::SR::table_metadata_t::getName() -- self is not a blessed SV reference'],
    ['a bad lock id', sub { PV::SR::lock_tables(1, '1', $table) },
     'PV::SR::sr_lock_tables() -- lock_id is not a blessed SV reference'],
    ['Entry of no array', sub { $id->Entry(5) }, 'PV::SR::resource_id_t: Not a valid RV value'],
);
for my $c (@bad) {
    my ($name, $code, @warnings) = @$c;
    my ($w, @r) = warnings_of { $code->() };
    is_deeply([\@r, $w], [[undef], \@warnings], $name);
}

# Conversions that fail: a warning, undef, and the interface is not called.
PV::SR::get_table_metadata($table, 0, $md);
my $rows = $md->getNumRows;
my @failing = (
    ['empty type array', sub { PV::SR::add_row($table, ['K'], [[], []]) },
     'XS_unpack_value_struct_tPtr: Empty type array'],
    ['types not an array', sub { PV::SR::add_row($table, ['K'], [['z']]) },
     'XS_unpack_value_struct_tPtr: second array entry was not an AV ref'],
    ['short value array', sub { PV::SR::add_row($table, ['K', 'I'], [['z'], [8, 2]]) },
     'XS_unpack_value_struct_tPtr: 1 values for 2 types'],
    ['more values than names', sub { PV::SR::add_row($table, ['K'], [['z', 1], [8, 2]]) },
     'PV::SR::sr_add_row() -- values asks for 2 names of 1'],
    ['a name that is no string', sub { PV::SR::add_row($table, ['K', 5], [['z', 1], [8, 2]]) },
     'XS_unpack_char_ptr_tPtr: array elem 1 was not a string.'],
    ['a value that fails', sub { PV::SR::add_row($table, ['K', 'L'], [['z', 'abc'], [8, 4]]) },
     'unpack_simple_value: not a whole number in the range of data type 4'],
    ['a binary past its image', sub { PV::SR::add_row($table, ['K', 'B'], [['z', {length => 9, image => ''}], [8, 9]]) },
     'unpack_simple_value: binary length 9 beyond its image of 0 bytes'],
    ['a column without name', sub { PV::SR::create_table($tree, '/P/x', [{type => 2, qualifier => 3}], $one) },
     'XS_unpack_column_array_tPtr: column name required'],
    ['a column without type', sub { PV::SR::create_table($tree, '/P/x', [{name => 'q'}], $one) },
     'XS_unpack_column_array_tPtr: column type required'],
    ['columns not an array', sub { PV::SR::add_columns($table, {}) }, 'XS_unpack_column_array_tPtr: RV is not an AV ref.'],
    ['a key that is no hash', sub { PV::SR::get_field_by_key($table, 'k1', 'I', {type => 2}) },
     'PV::SR::sr_get_field_by_key() -- row_key is not a data element'],
    ['a result without type', sub { PV::SR::get_field_by_key($table, $k1, 'I', {}) },
     'PV::SR::sr_get_field_by_key() -- result is not a data element'],
    ['more names asked than given', sub { PV::SR::delete_columns($table, ['I'], 2) },
     'PV::SR::sr_delete_columns() -- array_count asks for 2 names of 1'],
    ['a field that fails', sub { PV::SR::set_field_by_key($table, $k1, 'I', {type => 4, value => 'x'}) },
     'unpack_simple_value: not a whole number in the range of data type 4'],
    ['select count past its names', sub { PV::SR::select($table, ['K'], 3, $one, '') },
     'PV::SR::sr_select() -- array_count asks for 3 names of 1'],
);
for my $c (@failing) {
    my ($name, $code, $warning) = @$c;
    my ($w, @r) = warnings_of { $code->() };
    is_deeply([\@r, $w], [[undef], [$warning]], $name);
}
{
    my ($w, @r) = warnings_of { PV::SR::add_row($table, ['K'], [['z'], [1]]) };
    is_deeply([\@r, $w], [[undef], ['unpack_value_t: unsupported data type 1']], 'an unsupported type');
}
{
    # The registry would take "no value" as a default of zero.
    my ($w, @r) = warnings_of { PV::SR::change_default_value($table, 'I', 'x') };
    is_deeply([\@r, $w], [[undef], ['PV::SR::sr_change_default_value() -- new_value is not a data element']],
              'change_default_value of no data element');
    PV::SR::get_table_metadata($table, 1, $md);
    is($md->getIntDefVal('I'), -1, 'the default is unchanged');
}
PV::SR::get_table_metadata($table, 0, $md);
is($md->getNumRows, $rows, 'no failed call reached the table');
ok(!PV::SR::is_in_directory($tree, '/P', 'x', $et, $es) && $et == 0, 'no table was created');

# A change counter past 32 bits reads as its low word: set on disk.
my $ctree = PV::SR::tree_handle_t->new;
PV::SR::open_tree($ctree, 0, 0);
is(PV::SR::mount_local_tree($ctree, '/C', "$base/c", 1), 0, 'a tree of one table');
is(PV::SR::create_table($ctree, '/C/t', [{name => 'K', type => 2, qualifier => 3}], my $ct = PV::SR::table_handle_t->new), 0,
   'its table');
is(PV::SR::close_tree($ctree), 0, 'closed');
my @state = glob("$base/c/Data/*.state.[01]");
is(scalar @state, 2, 'the table keeps two copies of its state');
for my $f (@state) {
    open(my $fh, '+<:raw', $f) or die "$f: $!";
    seek($fh, 16, 0);
    print $fh pack('Q<', 2**32 + 1);
    close $fh;
}
PV::SR::open_tree($ctree, 0, 0);
PV::SR::mount_local_tree($ctree, '/C', "$base/c", 0);
is(PV::SR::open_table($ctree, '/C/t', 1, $ct), 0, 'reopened');
is(PV::SR::get_table_metadata($ct, 0, $md), 0, 'metadata');
is($md->getTblChgCtr, 1, 'getTblChgCtr gives the low 32 bits');
PV::SR::free_table_metadata($md);

# Objects are not cloned into threads: the thread's copy would free them.
SKIP: {
    skip 'no threads', 1 unless eval { require threads; 1 };
    threads->create(sub { 1 })->join;
    is(PV::SR::get_table_metadata($table, 0, $md), 0, 'objects still work after a thread ended');
    PV::SR::free_table_metadata($md);
}

is(PV::SR::close_tree($tree), 0, 'close_tree');
like(stdout_of { $tree->print }, qr/sr_tree_handle is 0   0\n/, 'the tree object holds 0');
done_testing;
