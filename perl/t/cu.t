# PV::CU in the sandbox: constants, handles, and the cluster files it reads.
use strict;
use warnings;
use Errno qw(EINVAL);
use File::Path qw(make_path);
use Test::More;
use PvTest;
use PV::CU;

for my $k (['CU_EFAILURE', 1, 0], ['CU_EINVALIDNAME', 2, 0], ['CU_ID_LEN', 64, 0], ['CU_IP_ADDR_LEN', 64, 0],
           ['CU_MAX_NAME_LEN', 64, 0], ['CU_VERSION', 1, 0], ['CU_VERSIONX', 0, EINVAL],
           ['XU_VERSION', 0, EINVAL]) {
    my ($name, $value, $errno) = @$k;
    local $! = 0;
    is_deeply([PV::CU::constant($name, 0), $! + 0], [$value, $errno], "constant $name");
}

# Handles: [header low, header high, id1..id4].
my $h = PV::CU::gen_resource_handle(5, 3, 7, 1);
is_deeply($h, [7 | 0x4000, 3, 5, 0, 0, 0], 'gen_resource_handle: class 7, fixed, node 3, id 5');
is_deeply([PV::CU::get_resource_location($h), PV::CU::get_resource_class_id($h)], [3, 7], 'location and class');
my $big = PV::CU::gen_resource_handle('18446744073709551615', 1, 2, 0);
is_deeply($big, [2, 1, -1, -1, 0, 0], 'the largest id: both words all ones');
is(PV::CU::get_resource_id($big), '18446744073709551615', 'get_resource_id is exact above 2^53');
is(PV::CU::get_resource_id([0, 0, 1, 2, 0, 0]), 2 * 4294967296 + 1, 'id2 is the high word');
my ($w, @r) = warnings_of { PV::CU::gen_resource_handle(1.5, 1, 2, 0) };
is_deeply([\@r, scalar(@$w)], [[undef], 1], 'an id that is no integer is refused');
is_deeply(PV::CU::get_resource_id_ext([1, 2, 3, 4, 5, 6]), [3, 4, 5, 6], 'get_resource_id_ext');
is_deeply(PV::CU::gen_resource_handle_ext([9, 8, 7, 6], 4, 0x2001, 0), [1, 4, 9, 8, 7, 6],
          'gen_resource_handle_ext keeps 13 bits of the class');

my $canon = PV::CU::get_canon_hndl($h);
is_deeply($canon, [7 | 0x4000, 0xFFFF, 5, 0, 0, 0], 'get_canon_hndl sets the canonical location');
is(PV::CU::rsrcs_are_same($h, $canon), 0, 'a fixed handle and its canonical form differ');
my $loose = PV::CU::gen_resource_handle(5, 3, 7, 0);
is(PV::CU::rsrcs_are_same($loose, PV::CU::get_canon_hndl($loose)), 1, 'not so when the location is free');
is_deeply([map { PV::CU::rsrc_hndl_cmp(@$_) } [$h, $h], [$h, $canon], [$canon, $h]], [0, -1, 1], 'rsrc_hndl_cmp');
($w, @r) = warnings_of { (PV::CU::get_resource_location('x'), PV::CU::rsrcs_are_same($h, {})) };
is_deeply([\@r, scalar(@$w)], [[undef, undef], 2], 'a handle that does not convert gives undef');
eval { PV::CU::rsrc_hndl_cmp($h) };
like($@, qr/^Usage: PV::CU::rsrc_hndl_cmp\(rsrc_hndl_1, rsrc_hndl_2\)/, 'usage text');

# The cluster files.
make_path('/var/pv/cfg', '/var/pv/cid7/cfg');
sub write_file { my ($f, $t) = @_; open(my $o, '>', $f) or die "$f: $!"; print $o $t; close $o }
write_file('/var/pv/cfg/current_cluster', "cid7\n");
write_file('/var/pv/cid7/cfg/nodedef.cfg', "4 0 0 cid7 alpha\n");
write_file('/var/pv/cfg/clusters', "cid7 alpha\n");

my $info = PV::CU::cluster_info_t->new;
is_deeply([$info->get_cluster_ID, $info->get_cluster_name, $info->get_node_number], ['', '', 0], 'a new info is empty');
is(PV::CU::get_cluster_info($info), 0, 'get_cluster_info');
is_deeply([$info->get_cluster_ID, $info->get_cluster_name, $info->get_node_number], ['cid7', 'alpha', 4],
          'the current cluster');

my $id = 'keep';
is(PV::CU::get_cluster_ID('alpha', $id), 0, 'get_cluster_ID of a defined cluster');
is($id, 'cid7', 'sets the variable');
$id = 'x' x 100;
is(PV::CU::get_cluster_ID('nowhere', $id), 2, 'an unknown cluster name gives CU_EINVALIDNAME');
is($id, '', 'and the empty id');

my $servers = PV::CU::registry_server_list_t->new;
is($servers->get_list_size, 0, 'a new server list is empty');
is_deeply([$servers->get_ip_address(0), $servers->get_port_number(0)], [undef, undef], 'no server 0');
my $rc = PV::CU::get_registry_server_list('alpha', $servers);
ok(defined $rc, 'get_registry_server_list returns a code');
PV::CU::free_registry_server_list($servers);
is($servers->get_list_size, 0, 'after free_registry_server_list the size is 0');

($w, @r) = warnings_of { PV::CU::get_cluster_info(PV::CU::registry_server_list_t->new) };
is_deeply([\@r, $w], [[undef], ['PV::CU::cu_get_cluster_info() -- cluster_info is not a blessed SV reference']],
          'an object of another class is refused');
($w) = warnings_of { PV::CU::cluster_info_t::get_node_number($servers) };
is_deeply($w, ['PV::CU::cluster_info_t::get_node_number() -- self is not a blessed SV reference'], 'so is a self');
eval { $servers->get_port_number };
like($@, qr/^Usage: PV::CU::registry_server_list_t::get_port_number\(self,index\)/, 'method usage');
done_testing;
