# 20,000 conversions and row round trips leave the heap where it was.
use strict;
use warnings;
use File::Path qw(make_path);
use Test::More;
use PV::SR;
use PV::TypemapTest;

my $rounds = 20_000;
# Below what a leak of a few bytes per round would add.
my $slack = 48 * 1024;

my @values = (
    [8, 'text'], [9, {length => 3, image => 'abc'}], [10, [1, 2, 3, 4, 5, 6]],
    [11, [{type => 8, value => 's'}, {type => 19, value => ['a', 'b']}, {type => 10, value => [1]}]],
    [19, ['x', 'y']], [20, [{length => 1, image => 'q'}]], [21, [[1], [2]]],
    [22, [[{type => 9, value => {length => 1, image => 'b'}}]]],
    [4, 'abc'], [11, [{type => 11, value => []}]], [13, ['x', {}]],
);
my $dir = '/var/pv/XK/registry/soak';
make_path($dir);
my $tree = PV::SR::tree_handle_t->new;
PV::SR::open_tree($tree, 0, 0);
is(PV::SR::mount_local_tree($tree, '/S', $dir, 1), 0, 'a tree');
my $table = PV::SR::table_handle_t->new;
is(PV::SR::create_table($tree, '/S/t', [{name => 'K', type => 8, qualifier => 3},
                                        {name => 'V', type => 19, qualifier => 1},
                                        {name => 'D', type => 11, qualifier => 1, sd_defn => [['a'], [8]]}], $table),
   0, 'a table');
is(PV::SR::add_row($table, ['K'], [['k'], [8]]), 0, 'a row');
my $key = {type => 8, value => 'k'};
my $md = PV::SR::table_metadata_t->new;
my $list = PV::SR::entry_metadata_t->new;

sub round {
    my ($i) = @_;
    local $SIG{__WARN__} = sub { };
    for my $v (@values) { PV::TypemapTest::roundtrip(@$v) }
    PV::SR::set_field_by_key($table, $key, 'V', {type => 19, value => ['v', $i]});
    PV::SR::set_fields_by_key($table, $key, ['D'], [[[{type => 8, value => "d$i"}]], [11]]);
    PV::SR::get_field_by_key($table, $key, 'V', {type => 19});
    PV::SR::get_fields_by_key($table, $key, ['V', 'D'], [[], [19, 11]]);
    # A second fetch into the same object releases what the first made.
    PV::SR::get_table_metadata($table, 1, $md);
    PV::SR::get_table_metadata($table, 1, $md);
    $md->getColumnDefs;
    PV::SR::free_table_metadata($md);
    PV::SR::get_directory_list($tree, '/S', 0, $list);
    PV::SR::get_directory_list($tree, '/S', 0, $list);
    PV::SR::free_directory_list($list);
    PV::SR::add_row($table, ['K'], [[], []]);
}

round($_) for 1 .. 2000;
my $before = PV::TypemapTest::heap_bytes();
round($_) for 1 .. $rounds;
my $grown = PV::TypemapTest::heap_bytes() - $before;
cmp_ok($grown, '<', $slack, "the heap grew by $grown bytes over $rounds rounds");
is_deeply([PV::SR::get_field_by_key($table, $key, 'V', {type => 19})], [0, {type => 19, value => ['v', $rounds]}],
          'the last round stored its value');
PV::SR::close_tree($tree);
done_testing;
